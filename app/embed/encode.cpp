/*
 * Encodes page files at build time: a raw Brotli stream from the one-shot encoder, and a CSP hash
 * source from an OpenSSL SHA-256 digest; both throw std::runtime_error when the library call
 * fails.
 */
#include "app/embed/encode.hpp"

#include <stdexcept>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace sonavel::app {

std::string brotli_compress(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256 failed");
  // Four Base64 characters per three bytes, plus a NUL: 45 for SHA-256's 32 bytes, cut back to the
  // 44 actually written.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

}  // namespace sonavel::app
