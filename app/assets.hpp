#pragma once
// The page's files, built into the program: Brotli streams under their path keys,
// the policy digests of the page's scripts, and the rules that map a request URL
// of the page's origin to a file.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/csp.hpp"
#include "shell/context.hpp"

namespace sonavel::app {

struct EmbeddedFile {
  std::string_view key;   // "/index.html", "/assets/index-1a2b3c4d.js"
  std::string_view data;  // raw Brotli stream
};

struct InlineDigests {
  std::string_view key;  // an HTML document's key
  std::span<const CspDigest> digests;
};

// Tables made at build time; `files` and `inline_script_digests` are sorted by key.
struct AssetStore {
  std::span<const EmbeddedFile> files;
  std::span<const CspDigest> script_digests;  // build order
  std::span<const InlineDigests> inline_script_digests;

  void attach() const {}
  // The file's decompressed bytes; nothing for an unknown key.
  std::optional<std::string> find_asset(std::string_view key) const;
  // Key and stored (compressed) bytes of every entry, in table order.
  std::vector<std::pair<std::string_view, std::string_view>> list_assets() const;
  // Every script digest, followed by the inline digests of `key`.
  std::vector<CspDigest> csp_digests_for(std::string_view key) const;
};

// Request URL (or an origin-relative path beginning with "/") to the page path:
// query and fragment cut, origin removed, one trailing "/" removed, percent-decoded,
// "" -> "index.html", one leading "/" removed.
std::string url_to_path(std::string_view url, std::string_view origin);

// The key that answers `path`: the path, then with ".html", then with "/index.html",
// then "/index.html". Nothing only when the store lacks "/index.html".
std::optional<std::string> answering_key(const AssetStore& store, std::string_view path);

// MIME type by a key's extension; unknown extensions are served as HTML.
std::string_view mime_type_for(std::string_view key);

// Invalid UTF-8 sequences replaced with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Serves the page's origin from a store, with the policy on HTML documents.
class PageAssets final : public shell::AssetProvider {
 public:
  PageAssets(const AssetStore& store, CspDirectives csp, std::string origin);
  std::optional<shell::Asset> get(std::string_view url) const override;
  // The policy delivered with the document `key`.
  std::string policy_for(std::string_view key) const;

 private:
  const AssetStore& store_;
  CspDirectives csp_;
  std::string origin_;
};

// Raw Brotli stream to bytes; nothing when the stream is corrupt.
std::optional<std::string> brotli_decompress(std::string_view stream);

namespace generated {
// Defined by the generated source of the build.
extern const AssetStore page_store;
extern const std::string_view window_icon_png;
}  // namespace generated

}  // namespace sonavel::app
