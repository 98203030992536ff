/*
 * Reads an M3U playlist from a regular file in 8 KiB chunks, splits it on LF or CR, and turns each
 * kept line into a path under the playlist's folder. Each line goes through entry_of_line, which
 * drops invalid UTF-8, trims white space at both ends, and skips blanks, "#" lines and text that
 * is_url_with_host accepts. That check parses a scheme, slashes and an authority, then
 * host_of_authority strips the user info and port and refuses hosts with forbidden characters.
 */
#include "libs/database/m3u.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "libs/database/sqlite.hpp"
#include "shell/opened_file.hpp"

namespace sonavel {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 8192;
// No path is this long; a longer line is skipped without being kept in memory.
constexpr std::size_t MAX_LINE = 64 * 1024;

// Decodes the code point at `i` of valid UTF-8 text; returns its length in `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // The lead byte gives the length (0xF0 and up is 4, 0xE0 and up is 3, else 2), and the mask
  // keeps its payload bits: for len 3, 0x7F >> 3 = 0x0F, the low four bits of a 1110xxxx byte.
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> len);
  // Each continuation byte adds six bits; the size bound stops at the end of the text if a
  // sequence is cut short.
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  return cp;
}

// The last code point ending at `end` (exclusive) of valid UTF-8 text.
char32_t decode_before(std::string_view s, std::size_t end, std::size_t& len) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte; `end` must be above 0.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return decode_at(s, start, len);
}

// The white-space code points the trim drops, including no-break, line and paragraph separators
// and the ideographic space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty() && is_unicode_space(decode_before(s, s.size(), len))) s.remove_suffix(len);
  return s;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Host text as it stands between the authority's user info and port; nullopt when
// the URL parser would refuse it.
std::optional<std::string_view> host_of_authority(std::string_view authority, bool special) {
  // User info ends at the last '@', so "a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 literal is kept with its brackets, and only ":port" may follow it.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    authority = rest;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    authority = host.substr(colon);
    host = host.substr(0, colon);
  } else {
    authority = {};
  }
  // `authority` now holds ":port" or nothing; an empty port (a trailing ":") passes. The size test
  // runs first so stoul never sees more than five digits.
  if (!authority.empty()) {  // ":port"
    const std::string_view port = authority.substr(1);
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
  }
  // An empty host goes back as it is, and the callers refuse it; a bracketed host gets no
  // character check.
  if (host.empty() || host.front() == '[') return host;
  // The explicit length of 17 keeps the leading NUL in the set.
  static constexpr std::string_view forbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  for (const char c : host) {
    if (forbidden.find(c) != std::string_view::npos) return std::nullopt;
    if (special && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '%')) return std::nullopt;
  }
  return host;
}

}  // namespace

namespace m3u {

bool is_url_with_host(std::string_view text) {
  // Scheme: an ASCII letter, then letters, digits, "+", "-" or "." up to ":".
  if (text.empty() || !is_ascii_alpha(text.front())) return false;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return false;
  const std::string scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Special schemes accept any number of '/' or '\' before the authority, so "http:/\host/x" has
  // host "host"; other schemes need exactly two slashes.
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  const bool file = scheme == "file";
  const auto is_slash = [&](char c) { return c == '/' || ((special || file) && c == '\\'); };

  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
  } else {
    return false;  // no authority: no host
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (file) {
    // A file URL's host is its authority as a whole; "localhost" stands for none.
    if (authority.empty() || ascii_lower(authority) == "localhost") return false;
    const auto host = host_of_authority(authority, true);
    return host && !host->empty();
  }
  const auto host = host_of_authority(authority, special);
  return host && !host->empty();
}

std::optional<std::filesystem::path> entry_of_line(std::string_view line, const std::filesystem::path& folder) {
  // The UTF-8 check comes first because decode_at assumes valid text.
  if (!db::valid_utf8(line)) return std::nullopt;
  line = trim_unicode_space(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Plain paths pass: "/music/a.mp3" fails the scheme test at once, and "C:\music\a.mp3" has no
  // two slashes after "C:".
  if (is_url_with_host(line)) return std::nullopt;
  // By the rules of std::filesystem::path, an absolute line replaces `folder` entirely.
  return folder / std::filesystem::path(std::string(line));
}

}  // namespace m3u

Result<std::vector<std::filesystem::path>> read_m3u_entries(const std::filesystem::path& file,
                                                            const std::filesystem::path& folder) {
  // A playlist is read only from a regular file: a FIFO or device named like one is
  // neither waited on nor read.
  auto opened = shell::OpenedFile::open(file, shell::LastLink::Follow);
  // A zero error number is reported as EINVAL, so the error always carries a failure code.
  if (!opened) return std::unexpected(AppError::io_errno(opened.error().error == 0 ? EINVAL : opened.error().error));
  const int fd = opened->fd();

  std::vector<std::filesystem::path> entries;
  std::string line;
  bool overlong = false;
  bool first_line = true;
  // The byte-order mark is removed only from the first line; an overlong line adds no entry, and
  // both the buffer and the flag are reset for the next line.
  const auto finish_line = [&] {
    std::string_view text = line;
    if (first_line && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    first_line = false;
    if (!overlong) {
      if (auto entry = m3u::entry_of_line(text, folder)) entries.push_back(std::move(*entry));
    }
    line.clear();
    overlong = false;
  };

  char buf[READ_BUFFER_SIZE];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(AppError::io_errno(errno));
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      // A CR LF pair ends one line and then an empty one, which entry_of_line skips as blank.
      if (c == '\n' || c == '\r') {
        finish_line();
      } else if (!overlong) {
        line.push_back(c);
        // Past MAX_LINE the buffer is emptied and the rest of the line is ignored until the next
        // line break.
        if (line.size() > MAX_LINE) {
          overlong = true;
          line.clear();
        }
      }
    }
  }
  // A last line without a line break is still read.
  if (!line.empty() || overlong) finish_line();
  return entries;
}

}  // namespace sonavel
