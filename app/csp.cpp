/*
 * Writes the content-security-policy header value. The configured directives are copied, digest
 * sources are appended to script-src or style-src, and each directive is written as its name and
 * sources, joined by semicolons. Sources are split only on single spaces, so the child-src value,
 * which holds "; object-src", passes through unchanged and reads as a further directive.
 */
#include "app/csp.hpp"

#include <algorithm>

namespace sonavel::app {

namespace {

std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> sources;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    sources.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Empty text splits into one empty word; clearing it means no sources, so nothing is written
  // after the directive's name.
  if (sources.size() == 1 && sources.front().empty()) sources.clear();
  return sources;
}

std::string join_sources(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& source : sources) {
    if (!out.empty()) out += ' ';
    out += source;
  }
  return out;
}

// With no digests the directive is left alone and never created; otherwise 'self' is added once if
// missing, then the digests in their given order.
void add_digests(CspDirectives& directives, std::string_view name, const std::vector<std::string_view>& digests) {
  if (digests.empty()) return;
  auto it = std::ranges::find_if(directives, [&](const auto& d) { return d.first == name; });
  if (it == directives.end()) {
    directives.emplace_back(std::string(name), std::string());
    it = std::prev(directives.end());
  }
  auto sources = split_sources(it->second);
  if (std::ranges::find(sources, "'self'") == sources.end()) sources.emplace_back("'self'");
  for (auto digest : digests) sources.emplace_back(digest);
  it->second = join_sources(sources);
}

}  // namespace

std::string url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

CspDirectives configured_csp(std::string_view homepage_url) {
  return {
      {"child-src", "'self'; object-src 'self'"},
      {"connect-src", "'self' asset: http://asset.localhost blob: ipc: http://ipc.localhost " +
                          url_origin(homepage_url)},
      {"default-src", "'self' asset: http://asset.localhost"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' asset: http://asset.localhost data:"},
      {"media-src", "'self' asset: http://asset.localhost blob: data: http://127.0.0.1:*"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

std::string compose_csp(CspDirectives directives, std::span<const CspDigest> digests) {
  std::vector<std::string_view> scripts, styles;
  for (const auto& digest : digests) (digest.kind == CspDigest::Kind::Script ? scripts : styles).push_back(digest.source);
  add_digests(directives, "script-src", scripts);
  add_digests(directives, "style-src", styles);

  std::string policy;
  for (const auto& [name, text] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    auto sources = join_sources(split_sources(text));
    // A directive whose sources are empty is written as its bare name.
    if (!sources.empty()) policy += ' ' + sources;
  }
  return policy;
}

}  // namespace sonavel::app
