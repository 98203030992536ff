#include "app/context.hpp"

namespace sonavel::app {

struct AssetStore {
  const char* index_html;
};

const AssetStore& asset_store() {
  static const AssetStore store{
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sonavel</title></head>"
      "<body><h1 id=\"placeholder\">Sonavel</h1></body></html>"};
  return store;
}

namespace {
class PlaceholderAssets final : public shell::AssetProvider {
 public:
  explicit PlaceholderAssets(const AssetStore& store) : store_(store) {}
  std::optional<shell::Asset> get(std::string_view path) const override {
    if (path == "/" || path == "/index.html") return shell::Asset{"text/html", store_.index_html, {}};
    return std::nullopt;
  }

 private:
  const AssetStore& store_;
};
}  // namespace

shell::AppContext build_context(const AssetStore& store) {
  shell::AppContext ctx;
  ctx.identity = {"Sonavel", "org.sonavel.Sonavel", SONAVEL_VERSION, SONAVEL_AUTHORS,
                  SONAVEL_HOMEPAGE_URL, SONAVEL_HOMEPAGE_LABEL};
  ctx.csp = "default-src 'self'";
  ctx.assets = std::make_shared<PlaceholderAssets>(store);
  return ctx;
}

}  // namespace sonavel::app
