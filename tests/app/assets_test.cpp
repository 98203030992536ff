/*
 * Tests the embedded asset store and the pages served from it. A small fixture store checks how
 * request URLs resolve to stored files, MIME types and headers, and how the
 * Content-Security-Policy is assembled from configured directives and script digests. Separate
 * tests cover directive composition, repair of invalid UTF-8, and the store the build actually
 * embedded, whose script digests must match their bytes and appear exactly once in the document's
 * policy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "app/embed/encode.hpp"

namespace {

using sonavel::app::AssetStore;
using sonavel::app::CspDigest;
using sonavel::app::EmbeddedFile;
using sonavel::app::InlineDigests;
using sonavel::app::PageAssets;

const std::string kOrigin = "app://localhost";

// Stored files are Brotli streams, so the fixture compresses its texts the same way the build
// does, here at quality 5.
std::string compress(const std::string& data) { return sonavel::app::brotli_compress(data, 5); }

// Returns the first header with exactly this name, or an empty string when none matches, which the
// tests read as absent.
std::string header(const shell::Asset& asset, std::string_view name) {
  for (const auto& [key, value] : asset.headers)
    if (key == name) return value;
  return {};
}

// A small store with a document, a module, a stylesheet and pages that only the
// ".html" and "/index.html" rules find.
class SmallStore : public ::testing::Test {
 protected:
  // contents_ is a std::map, so both loops visit keys in the same sorted order, and index i pairs
  // each key with its own compressed stream.
  SmallStore() {
    contents_ = {{"/about.html", "<p>about</p>"},
                 {"/assets/index-Ab12Cd34.css", "body{}"},
                 {"/assets/index-Ab12Cd34.js", "console.log(1)"},
                 {"/docs/index.html", "<p>docs</p>"},
                 {"/index.html", "<!doctype html><title>page</title>"}};
    // streams_ is filled completely before files_ is built from its elements, so no later
    // push_back can move a string after an EmbeddedFile has been made from it.
    for (const auto& [key, text] : contents_) streams_.push_back(compress(text));
    std::size_t i = 0;
    for (const auto& [key, text] : contents_) files_.push_back({key, streams_[i++]});
    // The script digest is taken over the uncompressed text, which is what a browser hashes when
    // it checks a script-src entry.
    digest_text_ = sonavel::app::sha256_source(contents_["/assets/index-Ab12Cd34.js"]);
    digests_ = {{CspDigest::Kind::Script, digest_text_}};
    // The document is listed with no inline digests of its own, so its policy draws only on the
    // store-wide script digest.
    inline_ = {{"/index.html", {}}};
    store_ = {files_, digests_, inline_};
  }

  std::map<std::string, std::string> contents_;
  std::vector<std::string> streams_;
  std::vector<EmbeddedFile> files_;
  std::string digest_text_;
  std::vector<CspDigest> digests_;
  std::vector<InlineDigests> inline_;
  AssetStore store_;
};

TEST_F(SmallStore, UrlsMapToTheirAssets) {
  PageAssets assets(store_, sonavel::app::configured_csp("https://example.org/x"), kOrigin);
  struct Case {
    std::string url;
    std::string body_of;  // key whose contents answer
    std::string mime;
  };
  // Together these cases cover the paths that reach a stored file: an empty path, a trailing
  // slash, percent-encoding and a query or fragment that is dropped. Wrong case, unknown paths, a
  // foreign origin and undecodable percent bytes all fall back to the document.
  const std::vector<Case> cases{
      {"app://localhost", "/index.html", "text/html"},
      {"app://localhost/", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"app://localhost/index.html", "/index.html", "text/html"},
      {"app://localhost/index.html/", "/index.html", "text/html"},
      {"app://localhost/ind%65x.html", "/index.html", "text/html"},
      {"app://localhost/INDEX.HTML", "/index.html", "text/html"},  // case matters: falls back
      {"app://localhost/library", "/index.html", "text/html"},      // a route, not a file
      {"app://localhost/assets/missing-00000000.js", "/index.html", "text/html"},
      {"app://localhost/assets/index-Ab12Cd34.js?v=2#top", "/assets/index-Ab12Cd34.js", "text/javascript"},
      {"/assets/index-Ab12Cd34.js", "/assets/index-Ab12Cd34.js", "text/javascript"},
      {"app://localhost/assets/index-Ab12Cd34.css", "/assets/index-Ab12Cd34.css", "text/css"},
      {"app://localhost/about", "/about.html", "text/html"},
      {"app://localhost/docs", "/docs/index.html", "text/html"},
      {"app://localhost/docs/", "/docs/index.html", "text/html"},
      {"https://elsewhere.example/assets/index-Ab12Cd34.js", "/index.html", "text/html"},
      {"app://localhost/%ff%fe", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto asset = assets.get(c.url);
    ASSERT_TRUE(asset);
    // The body is compared with the uncompressed text, so get must return decompressed bytes.
    EXPECT_EQ(asset->bytes, contents_[c.body_of]);
    EXPECT_EQ(asset->mime_type, c.mime);
    EXPECT_EQ(header(*asset, "Access-Control-Allow-Origin"), kOrigin);
    // Only documents carry the policy.
    EXPECT_EQ(header(*asset, "Content-Security-Policy").empty(), c.mime != "text/html");
  }
}

TEST_F(SmallStore, StoreOperations) {
  // find_asset also answers with decompressed text, and it matches keys by exact case.
  EXPECT_EQ(store_.find_asset("/assets/index-Ab12Cd34.js"), "console.log(1)");
  EXPECT_EQ(store_.find_asset("/assets/INDEX-Ab12Cd34.js"), std::nullopt);
  EXPECT_EQ(store_.list_assets().size(), 5u);
  // The listing follows key order, which is why "/about.html" comes first among the five.
  EXPECT_EQ(store_.list_assets().front().first, "/about.html");
  auto digests = store_.csp_digests_for("/index.html");
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].source, digest_text_);
  // A page with no entry of its own still gets the store-wide script digest.
  EXPECT_EQ(store_.csp_digests_for("/nothing").size(), 1u);
}

TEST_F(SmallStore, PolicyComposition) {
  PageAssets assets(store_, sonavel::app::configured_csp("https://example.org/api/version"), kOrigin);
  auto policy = assets.policy_for("/index.html");
  EXPECT_NE(policy.find("child-src 'self'; object-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self' " + digest_text_), std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self' asset: http://asset.localhost blob: ipc: http://ipc.localhost "
                        "https://example.org"),
            std::string::npos);
  EXPECT_NE(policy.find("media-src 'self' asset: http://asset.localhost blob: data: http://127.0.0.1:*"),
            std::string::npos);
  EXPECT_FALSE(policy.ends_with(";") || policy.ends_with(" "));
  // Calling policy_for twice must give byte-identical text, so directive order cannot depend on
  // anything that changes between calls.
  EXPECT_EQ(assets.policy_for("/index.html"), policy);  // same order within a run
}

TEST(CspComposition, AddsSelfOnceAndKeepsDigestOrder) {
  using sonavel::app::compose_csp;
  std::vector<CspDigest> digests{{CspDigest::Kind::Script, "'sha256-b'"},
                                 {CspDigest::Kind::Style, "'sha256-s'"},
                                 {CspDigest::Kind::Script, "'sha256-a'"}};
  // 'self' is added once to a directive that digests extend. Digests keep their input order within
  // each kind, so 'sha256-b' stays ahead of 'sha256-a'.
  EXPECT_EQ(compose_csp({{"default-src", "'self'"}}, digests),
            "default-src 'self'; script-src 'self' 'sha256-b' 'sha256-a'; style-src 'self' 'sha256-s'");
  // The first 60 characters end right after 'sha256-a' and its semicolon: 11 + 20 + 7 + 11 + 10 +
  // 1 = 60. 'self', which is already listed, is not repeated.
  EXPECT_EQ(compose_csp({{"script-src", "https://cdn.example 'self'"}}, digests).substr(0, 60),
            "script-src https://cdn.example 'self' 'sha256-b' 'sha256-a';");
  // With no digests, the directive passes through unchanged.
  EXPECT_EQ(compose_csp({{"img-src", "'self' data:"}}, {}), "img-src 'self' data:");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  using sonavel::app::to_valid_utf8;
  EXPECT_EQ(to_valid_utf8("plain é 日本"), "plain é 日本");
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");                // cut short
  // An encoded surrogate is rejected byte by byte, so each of its three bytes becomes its own EF
  // BF BD replacement character.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x8E\xB5"), "\xF0\x9F\x8E\xB5");  // 4-byte ok
}

// The store the build embedded: every script's digest matches its bytes, and the
// document's policy lists each of them once.
TEST(EmbeddedStore, DigestsMatchTheScriptsAndReachThePolicy) {
  const auto& store = sonavel::app::asset_store();
  ASSERT_TRUE(store.find_asset("/index.html"));
  std::vector<std::string> expected;
  for (const auto& [key, stream] : store.list_assets()) {
    auto bytes = store.find_asset(key);
    ASSERT_TRUE(bytes) << key;
    if (key.ends_with(".js")) expected.push_back(sonavel::app::sha256_source(*bytes));
  }
  std::vector<std::string> actual;
  for (const auto& digest : store.script_digests) {
    EXPECT_EQ(digest.kind, CspDigest::Kind::Script);
    // 53 characters are two quotes, the seven of "sha256-" and 44 base64 characters for a 32-byte
    // SHA-256 value.
    EXPECT_EQ(digest.source.size(), 53u);
    actual.emplace_back(digest.source);
  }
  // Both lists are sorted so the comparison ignores the order in which the store lists its
  // digests.
  std::ranges::sort(expected);
  std::ranges::sort(actual);
  EXPECT_EQ(actual, expected);
  EXPECT_FALSE(expected.empty());

  const auto ctx = sonavel::app::build_context(store);
  auto page = ctx.assets->get("app://localhost/index.html");
  ASSERT_TRUE(page);
  auto policy = header(*page, "Content-Security-Policy");
  EXPECT_TRUE(ctx.csp.empty());  // documents carry the provider's policy; nothing else gets one
  // Only the text from "script-src" up to the next semicolon is searched, so a digest that appears
  // in some other directive does not count.
  auto script_src = policy.substr(policy.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  for (const auto& digest : expected) {
    auto first = script_src.find(digest);
    EXPECT_NE(first, std::string::npos);
    // Searching again from just past the first match checks that the digest appears only once.
    EXPECT_EQ(script_src.find(digest, first + 1), std::string::npos);
  }
  EXPECT_NE(policy.find("object-src 'self'"), std::string::npos);
}

}  // namespace
