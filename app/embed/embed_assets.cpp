// Build tool: turns the page's build output into C++ source. Each file becomes a
// Brotli stream under its path key; every script module and every inline script
// of an HTML document gets the SHA-256 digest the content-security policy lists.
//
//   embed_assets --dist DIR --out FILE.cpp [--blob NAME=PATH]...
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/embed/encode.hpp"

namespace fs = std::filesystem;
using sonavel::app::brotli_compress;
using sonavel::app::sha256_source;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Texts of the <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  std::string lower = html;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    auto tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    auto close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string_view tag(lower.data() + pos, tag_end - pos);
    bool has_src = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                   tag.find("\nsrc=") != std::string_view::npos;
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return scripts;
}

std::string literal(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 40 == 0) out += "\"\n    \"";
    auto c = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out + "\"";
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out;
  std::vector<std::pair<std::string, fs::path>> blobs;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--dist") dist = value;
    else if (flag == "--out") out = value;
    else if (flag == "--blob" && value.find('=') != std::string::npos)
      blobs.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    else {
      std::cerr << "embed_assets: unknown argument " << flag << "\n";
      return 2;
    }
  }
  if (dist.empty() || out.empty()) {
    std::cerr << "usage: embed_assets --dist DIR --out FILE.cpp [--blob NAME=PATH]...\n";
    return 2;
  }
  try {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dist))
      if (entry.is_regular_file()) paths.push_back(entry.path());
    std::ranges::sort(paths);

    std::map<std::string, std::string> streams;                  // key -> Brotli stream
    std::vector<std::string> script_digests;                     // visiting order
    std::map<std::string, std::vector<std::string>> html_inline;  // key -> digests
    for (const auto& path : paths) {
      std::string key = "/" + fs::relative(path, dist).generic_string();
      std::string data = read_file(path);
      if (key.ends_with(".js") || key.ends_with(".mjs")) script_digests.push_back(sha256_source(data));
      if (key.ends_with(".html")) {
        auto& digests = html_inline[key];
        for (const auto& script : inline_scripts(data)) digests.push_back(sha256_source(script));
      }
      streams[key] = brotli_compress(data);
    }
    if (!streams.contains("/index.html")) throw std::runtime_error("no index.html in " + dist.string());

    std::ostringstream src;
    src << "// Generated from the page's build output; do not edit.\n"
           "#include \"app/assets.hpp\"\n\nnamespace sonavel::app::generated {\nnamespace {\n\n";
    int n = 0;
    for (const auto& [key, stream] : streams)
      src << "// " << key << "\nconst char file_" << n++ << "[] =\n    " << literal(stream) << ";\n\n";
    src << "const EmbeddedFile files[] = {\n";
    n = 0;
    for (const auto& [key, stream] : streams)
      src << "    {" << cpp_string(key) << ", {file_" << n++ << ", " << stream.size() << "}},\n";
    src << "};\n\n";
    auto digest_array = [&](const std::string& name, const std::vector<std::string>& digests) {
      if (digests.empty()) return std::string("std::span<const CspDigest>{}");
      src << "const CspDigest " << name << "[] = {\n";
      for (const auto& d : digests) src << "    {CspDigest::Kind::Script, " << cpp_string(d) << "},\n";
      src << "};\n\n";
      return "std::span<const CspDigest>(" + name + ")";
    };
    std::string scripts = digest_array("script_digests", script_digests);
    std::vector<std::pair<std::string, std::string>> inline_refs;
    n = 0;
    for (const auto& [key, digests] : html_inline)
      inline_refs.emplace_back(key, digest_array("inline_" + std::to_string(n++), digests));
    src << "const InlineDigests inline_digests[] = {\n";
    for (const auto& [key, ref] : inline_refs) src << "    {" << cpp_string(key) << ", " << ref << "},\n";
    src << "};\n\n}  // namespace\n\n";
    src << "const AssetStore page_store{files, " << scripts << ", inline_digests};\n\n";
    for (const auto& [name, path] : blobs) {
      std::string data = read_file(path);
      src << "const std::string_view " << name << "{\n    " << literal(data) << ",\n    " << data.size() << "};\n\n";
    }
    src << "}  // namespace sonavel::app::generated\n";

    // Write only on change, so an unchanged page does not recompile.
    std::string text = src.str();
    if (!fs::exists(out) || read_file(out) != text) {
      fs::create_directories(out.parent_path());
      std::ofstream(out, std::ios::binary) << text;
    }
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
