#pragma once
// The application context: identity, content-security policy, the commands each
// window may call, the window icon and the page's embedded files.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct AppIdentity {
  std::string product_name;   // "Sonavel"
  std::string identifier;     // reverse-DNS id, names the single-instance bus name and window-state folder
  std::string version;        // semantic version
  std::string authors;
  std::string homepage_url;
  std::string homepage_label;
};

// One page file as served: decompressed bytes, MIME type, and the headers to add.
struct Asset {
  std::string mime_type;
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // `path` is the URL path ("/index.html", "/assets/x.js"); applies the lookup and
  // fallback rules of the embedded store. nullopt: not found.
  virtual std::optional<Asset> get(std::string_view path) const = 0;
};

// Who may call what: a command key "plugin:NAME|COMMAND" is allowed for a window
// when that window's grant holds it and the request comes from the page's own origin.
struct Grants {
  std::map<std::string, std::set<std::string>, std::less<>> allowed_by_window;  // label -> keys
  std::set<std::string, std::less<>> denied;                                     // keys refused everywhere
};

struct AppContext {
  AppIdentity identity;
  std::string csp;                       // full Content-Security-Policy header value
  Grants grants;
  std::string window_icon_png;           // PNG bytes
  std::shared_ptr<const AssetProvider> assets;
  std::vector<std::string> opener_scope;          // URL globs the opener may open ("*": any run of characters)
  std::vector<std::string> asset_protocol_scope;  // path globs the asset protocol serves ("**/*": any file)
  std::string scheme = "app";            // page URL scheme; host is "localhost"
  std::string origin() const { return scheme + "://localhost"; }
};

}  // namespace shell
