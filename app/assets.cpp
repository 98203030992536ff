/*
 * Maps a request URL to a served page file: the URL becomes a page path, the path becomes the
 * first store key that exists, that key's Brotli stream is decompressed, and the MIME type comes
 * from the key's extension. HTML documents are also repaired to valid UTF-8 and get a
 * content-security policy built from the configured directives and the store's digests. Lookups
 * are binary searches over tables sorted by key.
 */
#include "app/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "shell/asset_scope.hpp"

namespace sonavel::app {

// Feeds the whole stream in at once and drains output in 64 KiB rounds, repeating only while the
// decoder reports that its output space is full.
std::optional<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A truncated stream does not end in success, so it yields nothing, just as a corrupt one does.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

namespace {

template <class Table>
auto find_by_key(const Table& table, std::string_view key) {
  // lower_bound projects each entry to its key, so the table must be in ascending byte order of
  // keys; the equality check below turns a near miss into nullptr.
  auto it = std::ranges::lower_bound(table, key, {}, [](const auto& entry) { return entry.key; });
  return (it != table.end() && it->key == key) ? &*it : nullptr;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = byte(i);
    // The lead byte's top bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4; a continuation byte, or 0xF8 and above, gets 0.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The valid range of the second byte narrows for some lead bytes (no overlongs,
    // no surrogates, nothing past U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
    if (c == 0xC0 || c == 0xC1 || c > 0xF4) length = 0;
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      unsigned char next = byte(i + valid);
      unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // A maximal invalid subpart becomes one replacement character.
      out += replacement;
      // For bytes E2 82 41 the length is 3, but valid stops at 2 on 41, so E2 82 become one
      // replacement and 41 is then read as ASCII; a stray 0x80 has valid 0 and advances one byte.
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

std::optional<std::string> AssetStore::find_asset(std::string_view key) const {
  const EmbeddedFile* file = find_by_key(files, key);
  if (!file) return std::nullopt;
  return brotli_decompress(file->data);
}

std::vector<std::pair<std::string_view, std::string_view>> AssetStore::list_assets() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& file : files) out.emplace_back(file.key, file.data);
  return out;
}

std::vector<CspDigest> AssetStore::csp_digests_for(std::string_view key) const {
  std::vector<CspDigest> out(script_digests.begin(), script_digests.end());
  if (const InlineDigests* inline_digests = find_by_key(inline_script_digests, key))
    out.insert(out.end(), inline_digests->digests.begin(), inline_digests->digests.end());
  return out;
}

std::string url_to_path(std::string_view url, std::string_view origin) {
  url = url.substr(0, url.find_first_of("?#"));
  // A URL of another origin, or any other text that does not start with a slash, becomes empty and
  // so maps to index.html.
  if (!url.starts_with('/')) url = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view();
  if (url.ends_with('/')) url.remove_suffix(1);
  std::string path = to_valid_utf8(shell::percent_decode(url));
  if (path.empty()) return "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

// Returns the first candidate the store holds: path about checks /about, /about.html,
// /about/index.html, then /index.html.
std::optional<std::string> answering_key(const AssetStore& store, std::string_view path) {
  std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (find_by_key(store.files, candidate)) return candidate;
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},       {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},          {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".wasm", "application/wasm"},  {".txt", "text/plain"},
  };
  // Only the last dot of the last path segment counts, so dots in folder names are ignored; the
  // match is case-sensitive, so .PNG is served as text/html.
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  for (const auto& [extension, type] : types)
    if (name.substr(dot) == extension) return type;
  return "text/html";
}

// Holds a reference to the store, so the store must outlive this object.
PageAssets::PageAssets(const AssetStore& store, CspDirectives csp, std::string origin)
    : store_(store), csp_(std::move(csp)), origin_(std::move(origin)) {
  store_.attach();
}

std::string PageAssets::policy_for(std::string_view key) const {
  auto digests = store_.csp_digests_for(key);
  return compose_csp(csp_, digests);
}

std::optional<shell::Asset> PageAssets::get(std::string_view url) const {
  auto key = answering_key(store_, url_to_path(url, origin_));
  if (!key) return std::nullopt;
  auto bytes = store_.find_asset(*key);
  if (!bytes) return std::nullopt;
  shell::Asset asset{std::string(mime_type_for(*key)), std::move(*bytes), {}};
  asset.headers.emplace_back("Access-Control-Allow-Origin", origin_);
  // Only .html keys get the UTF-8 repair and a policy header, because the policy depends on the
  // answering document's inline digests.
  if (key->ends_with(".html")) {
    asset.bytes = to_valid_utf8(asset.bytes);
    asset.headers.emplace_back("Content-Security-Policy", policy_for(*key));
  }
  return asset;
}

}  // namespace sonavel::app
