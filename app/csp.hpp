#pragma once
// The page's content-security policy: the configured directives and their
// composition with the digests of the page's scripts.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavel::app {

// A digest source for the policy: "'sha256-<base64>'".
struct CspDigest {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;
};

// Directive name and its source text, as configured.
using CspDirectives = std::vector<std::pair<std::string, std::string>>;

// "scheme://host[:port]" of an absolute URL; the text unchanged when it has no "://".
std::string url_origin(std::string_view url);

// The configured directives; `homepage_url` is the maker's web site, whose origin
// the page may connect to for the update check.
CspDirectives configured_csp(std::string_view homepage_url);

// Adds "'self'" and the digests to "script-src" (and "style-src" for style digests),
// creating the directive when missing, and writes the policy header value.
std::string compose_csp(CspDirectives directives, std::span<const CspDigest> digests);

}  // namespace sonavel::app
