#pragma once
// What the build does to each page file: a raw Brotli stream, and for scripts the
// policy source of their SHA-256 digest.
#include <string>
#include <string_view>

namespace sonavel::app {

// Raw Brotli stream (no container) of `data`; throws std::runtime_error on failure.
std::string brotli_compress(std::string_view data, int quality = 11);

// "'sha256-" + standard Base64 (with padding) of the digest of `data` + "'".
std::string sha256_source(std::string_view data);

}  // namespace sonavel::app
