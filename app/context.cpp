#include "app/context.hpp"

#include <memory>

#include "app/assets.hpp"
#include "app/csp.hpp"
#include "app/grants.hpp"

namespace sonavel::app {

const AssetStore& asset_store() { return generated::page_store; }

shell::AppContext build_context(const AssetStore& store) {
  shell::AppContext ctx;
  ctx.identity = {kProductName, kIdentifier, SONAVEL_VERSION, SONAVEL_AUTHORS, SONAVEL_HOMEPAGE_URL,
                  SONAVEL_HOMEPAGE_LABEL};
  ctx.grants = main_window_grants();
  ctx.opener_scope = opener_url_scope();
  ctx.asset_protocol_scope = {"**/*"};
  ctx.window_icon_png = std::string(generated::window_icon_png);
  // The page's documents get their policy from the asset provider, composed with the
  // digests of the answering document; nothing else carries one, so `csp` stays empty.
  ctx.assets = std::make_shared<PageAssets>(store, configured_csp(SONAVEL_HOMEPAGE_URL), ctx.origin());
  return ctx;
}

}  // namespace sonavel::app
