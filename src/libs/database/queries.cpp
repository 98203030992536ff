#include "libs/database/queries.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>
#include <sqlite3.h>
#include <uuid/uuid.h>

#include <fmt/format.h>

#include "shell/json_writer.hpp"
#include "shell/log.hpp"

namespace sonavel {

namespace {

using db::Param;
using db::Statement;

constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

template <class T>
Result<std::optional<T>> optional_uint(const Statement& stmt, int index) {
  auto v = stmt.integer(index);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<T>();
  if (**v < 0 || static_cast<std::uint64_t>(**v) > std::numeric_limits<T>::max()) {
    return std::unexpected(db::decode_error(stmt.column_name(index), kOutOfRange));
  }
  return std::optional<T>(static_cast<T>(**v));
}

// Column positions of a statement's result, looked up by name once per statement.
template <std::size_t N>
Result<std::array<int, N>> resolve_columns(const Statement& stmt, const std::array<std::string_view, N>& names) {
  std::array<int, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto index = stmt.column_index(names[i]);
    if (!index) return std::unexpected(index.error());
    out[i] = *index;
  }
  return out;
}

constexpr std::array<std::string_view, 14> kTrackColumns = {
    "id",   "path",     "title",    "album",    "album_artist", "artists", "genres",
    "year", "duration", "track_no", "track_of", "disk_no",      "disk_of", "is_compilation"};

constexpr std::array<std::string_view, 4> kPlaylistColumns = {"id", "name", "tracks", "import_path"};

#define SONAVEL_TRY(target, expr)                          \
  do {                                                     \
    auto sonavel_r = (expr);                               \
    if (!sonavel_r) return std::unexpected(sonavel_r.error()); \
    target = std::move(*sonavel_r);                        \
  } while (0)

// Decodes the current row into `t`, reusing the storage of its texts and lists.
Result<void> decode_track_into(const Statement& s, const std::array<int, 14>& c, Track& t) {
  std::string* texts[] = {&t.id, &t.path, &t.title, &t.album, &t.album_artist};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto view = s.text_view(c[i]);
    if (!view) return std::unexpected(view.error());
    texts[i]->assign(*view);
  }
  if (auto r = s.string_list_into(c[5], t.artists); !r) return r;
  if (auto r = s.string_list_into(c[6], t.genres); !r) return r;
  SONAVEL_TRY(t.year, optional_uint<std::uint16_t>(s, c[7]));
  std::optional<std::uint32_t> duration;
  SONAVEL_TRY(duration, optional_uint<std::uint32_t>(s, c[8]));
  t.duration = duration.value_or(0);
  SONAVEL_TRY(t.track_no, optional_uint<std::uint32_t>(s, c[9]));
  SONAVEL_TRY(t.track_of, optional_uint<std::uint32_t>(s, c[10]));
  SONAVEL_TRY(t.disk_no, optional_uint<std::uint32_t>(s, c[11]));
  SONAVEL_TRY(t.disk_of, optional_uint<std::uint32_t>(s, c[12]));
  std::optional<std::int64_t> compilation;
  SONAVEL_TRY(compilation, s.integer(c[13]));
  t.is_compilation = compilation.value_or(0) != 0;
  return {};
}

Result<Track> decode_track(const Statement& s, const std::array<int, 14>& c) {
  Track t;
  if (auto r = decode_track_into(s, c, t); !r) return std::unexpected(r.error());
  return t;
}

Result<Playlist> decode_playlist(const Statement& s, const std::array<int, 4>& c) {
  Playlist p;
  SONAVEL_TRY(p.id, s.text(c[0]));
  SONAVEL_TRY(p.name, s.text(c[1]));
  SONAVEL_TRY(p.tracks, s.string_list(c[2]));
  SONAVEL_TRY(p.import_path, s.optional_text(c[3]));
  return p;
}

constexpr std::string_view kLogTarget = "sonavel::libs::database";

// Rows of one query that cannot be decoded (a list column that is not JSON, a text
// that is not UTF-8, a number out of range ...). Each is left out of the answer so
// the rest of the library stays usable; the first few are logged with their id and
// the cause, the others as a count when the query ends.
class BadRows {
 public:
  static constexpr std::size_t kLogged = 20;
  // `kind` names one row in the log ("Track"), `plural` several ("tracks").
  BadRows(std::string_view kind, std::string_view plural) : kind_(kind), plural_(plural) {}
  BadRows(const BadRows&) = delete;
  BadRows& operator=(const BadRows&) = delete;
  ~BadRows() {
    if (count_ > kLogged) {
      shell::log::warn(kLogTarget, "{} more {} cannot be read and are left out", count_ - kLogged, plural_);
    }
  }
  // `key` is the row's id (or the value itself where a row has no id) as stored.
  void skip(std::string_view key, const AppError& error) {
    if (++count_ <= kLogged) {
      shell::log::warn(kLogTarget, "{} {} cannot be read and is left out: {}", kind_, debug_quoted(key), error.display());
    }
  }

 private:
  std::string_view kind_;
  std::string_view plural_;
  std::size_t count_ = 0;
};

template <class T>
constexpr std::pair<std::string_view, std::string_view> row_kind() {
  if constexpr (std::is_same_v<T, Track>) return {"Track", "tracks"};
  else return {"Playlist", "playlists"};
}

// Runs a prepared, bound statement and decodes every row. A row that cannot be
// decoded is logged and left out; a failure of the statement itself fails all.
template <class T, std::size_t N, class Decode>
Result<std::vector<T>> collect(Statement& stmt, const std::array<std::string_view, N>& names, Decode decode) {
  db::SlowStatementTimer timer;
  const auto [kind, plural] = row_kind<T>();
  BadRows bad(kind, plural);
  std::vector<T> out;
  std::optional<std::array<int, N>> columns;
  while (true) {
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (!columns) {
      auto resolved = resolve_columns(stmt, names);
      if (!resolved) return std::unexpected(resolved.error());
      columns = *resolved;
    }
    auto value = decode(stmt, *columns);
    if (!value) {
      bad.skip(stmt.blob((*columns)[0]), value.error());  // the id is the first column
      continue;
    }
    out.push_back(std::move(*value));
  }
  return out;
}

Result<std::vector<Track>> query_tracks(Connection& conn, std::string_view sql, std::span<const Param> params = {},
                                        bool cache = true) {
  auto stmt = conn.prepare(sql, cache);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(params); !r) return std::unexpected(r.error());
  return collect<Track>(*stmt, kTrackColumns, decode_track);
}

Result<std::vector<Playlist>> query_playlists(Connection& conn, std::string_view sql,
                                              std::span<const Param> params = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(params); !r) return std::unexpected(r.error());
  return collect<Playlist>(*stmt, kPlaylistColumns, decode_playlist);
}

std::optional<std::int64_t> as_param(const std::optional<std::uint32_t>& v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

Param param(const std::optional<std::int64_t>& v) { return v ? Param(*v) : Param(nullptr); }

// The thirteen stored fields of a track followed by its id.
Result<void> bind_track_fields(Statement& stmt, const Track& t, int first, const std::string& artists,
                               const std::string& genres) {
  const Param params[] = {
      std::string_view(t.path),
      std::string_view(t.title),
      std::string_view(t.album),
      std::string_view(t.album_artist),
      std::string_view(artists),
      std::string_view(genres),
      param(t.year ? std::optional<std::int64_t>(*t.year) : std::nullopt),
      static_cast<std::int64_t>(t.duration),
      param(as_param(t.track_no)),
      param(as_param(t.track_of)),
      param(as_param(t.disk_no)),
      param(as_param(t.disk_of)),
      static_cast<std::int64_t>(t.is_compilation ? 1 : 0),
  };
  int index = first;
  for (const auto& p : params) {
    Result<void> r;
    if (std::holds_alternative<std::nullptr_t>(p)) r = stmt.bind_null(index);
    else if (auto* i = std::get_if<std::int64_t>(&p)) r = stmt.bind_int(index, *i);
    else r = stmt.bind_text(index, std::get<std::string_view>(p));
    if (!r) return r;
    ++index;
  }
  return {};
}

std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// One statement for the whole list.
Result<void> remove_tracks_part(Connection& conn, std::span<const std::string> ids) {
  auto stmt = conn.prepare("DELETE FROM tracks WHERE id IN (" + placeholders(ids.size()) + ")", false);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (const auto& id : ids) {
    if (auto r = stmt->bind_text(index++, id); !r) return r;
  }
  return stmt->run();
}

Result<Playlist> read_back_playlist(Connection& conn, std::string_view id) {
  auto found = get_playlist_by_id(conn, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(db::no_rows_error());
  return std::move(**found);
}

// The single text column of every row of `sql`.
Result<std::vector<std::string>> query_texts(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  BadRows bad("Value", "values");
  std::vector<std::string> out;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto text = stmt->text(0);
    if (!text) {
      bad.skip(stmt->blob(0), text.error());
      continue;
    }
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string to_json_text(std::span<const std::string> values) {
  // Byte for byte the JSON library's compact text, invalid UTF-8 replaced.
  std::string out;
  std::size_t size = 2;
  for (const auto& v : values) size += v.size() + 3;
  out.reserve(size);
  shell::append_json_strings(out, values);
  return out;
}

std::string unicode_lowercase(std::string_view text) {
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lower ? lower : "";
  g_free(lower);
  return out;
}

std::string new_playlist_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

// ---------------------------------------------------------------- tracks

Result<std::vector<Track>> get_all_tracks(Connection& conn) { return query_tracks(conn, "SELECT * FROM tracks"); }

namespace {

// Plain printable ASCII other than '"' and '\\': written as it is in both forms.
bool plain_ascii(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A stored list in the compact form the writer gives it, with plain ASCII strings
// only: decoding and writing it again gives the same bytes.
bool plain_compact_list(const unsigned char* p, std::size_t n) {
  if (n < 2 || p[0] != '[' || p[n - 1] != ']') return false;
  if (n == 2) return true;
  std::size_t i = 1;
  while (true) {
    if (p[i] != '"') return false;
    ++i;
    while (i < n && p[i] != '"') {
      const unsigned char c = p[i];
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++i;
    }
    if (i + 1 >= n) return false;  // no closing quote before the final bracket
    ++i;
    if (p[i] == ']') return i + 1 == n;
    if (p[i] != ',') return false;
    ++i;
  }
}

// The texts a packed track list shares: each distinct JSON text once, by number.
struct SharedTexts {
  std::unordered_map<std::string, std::uint32_t> numbers;  // JSON text -> its number
  std::string list;                                        // the texts in number order, comma-separated
  std::string text;                                        // the JSON text to number next

  // Writes the number of `text` (the JSON text of one string) into `out`.
  void append_number(std::string& out) {
    auto [it, added] = numbers.try_emplace(text, static_cast<std::uint32_t>(numbers.size()));
    if (added) {
      if (!list.empty()) list += ',';
      list += text;
    }
    shell::append_json_uint(out, it->second);
  }
};

// The packed list's columns written as numbers of shared texts (lists of numbers for
// the two lists): the texts that repeat from track to track.
constexpr std::string_view kSharedTrackColumns = "[3,4,5,6]";

// Appends the JSON text of a text column, with the checks of `decode_track_into`.
Result<void> append_text_column(std::string& out, const Statement& s, int column, shell::JsonForm form) {
  sqlite3_stmt* raw = s.raw();
  if (sqlite3_column_type(raw, column) == SQLITE_TEXT) {
    const auto* data = sqlite3_column_text(raw, column);
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(raw, column));
    if (plain_ascii(data, n)) {
      out += '"';
      out.append(reinterpret_cast<const char*>(data), n);
      out += '"';
      return {};
    }
  }
  auto view = s.text_view(column);
  if (!view) return std::unexpected(view.error());
  shell::append_json_string(out, *view, form);
  return {};
}

// Appends the JSON of the current row, read straight from the columns with the
// checks of `decode_track_into`, in the same order (the first bad column fails the
// row with the same error). Texts and lists that need no escaping are copied as they
// are; anything else takes the decoder and the writer. With `shared`, the row is
// written packed: an array of the values in key order, the album, the album artist
// and the items of the two lists as numbers of shared texts.
Result<void> append_row_json(std::string& out, const Statement& s, const std::array<int, 14>& c,
                             shell::JsonForm form, Track& scratch, SharedTexts* shared = nullptr) {
  sqlite3_stmt* raw = s.raw();
  static constexpr std::string_view keys[] = {R"({"id":)",        R"(,"path":)",     R"(,"title":)",
                                              R"(,"album":)",     R"(,"album_artist":)", R"(,"artists":)",
                                              R"(,"genres":)",    R"(,"year":)",     R"(,"duration":)",
                                              R"(,"track_no":)",  R"(,"track_of":)", R"(,"disk_no":)",
                                              R"(,"disk_of":)",   R"(,"is_compilation":)"};
  const auto key = [&](int k) {
    if (!shared) out += keys[k];
    else out += k == 0 ? '[' : ',';
  };
  for (int k = 0; k < 5; ++k) {
    key(k);
    if (shared && k >= 3) {
      shared->text.clear();
      if (auto r = append_text_column(shared->text, s, c[k], form); !r) return r;
      shared->append_number(out);
    } else if (auto r = append_text_column(out, s, c[k], form); !r) {
      return r;
    }
  }
  for (int k = 5; k < 7; ++k) {
    key(k);
    if (sqlite3_column_type(raw, c[k]) == SQLITE_TEXT) {
      const auto* data = sqlite3_column_text(raw, c[k]);
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(raw, c[k]));
      if (plain_compact_list(data, n)) {
        if (!shared) {
          out.append(reinterpret_cast<const char*>(data), n);
          continue;
        }
        // ["a","b"]: each quoted item is the JSON text of one string.
        out += '[';
        for (std::size_t i = 1; i + 1 < n;) {
          std::size_t close = i + 1;
          while (data[close] != '"') ++close;
          if (i > 1) out += ',';
          shared->text.assign(reinterpret_cast<const char*>(data) + i, close + 1 - i);
          shared->append_number(out);
          i = close + 2;  // past the quote and the comma (or onto the final bracket)
        }
        out += ']';
        continue;
      }
    }
    auto& list = k == 5 ? scratch.artists : scratch.genres;
    if (auto r = s.string_list_into(c[k], list); !r) return r;
    if (!shared) {
      shell::append_json_strings(out, list, form);
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      shared->text.clear();
      shell::append_json_string(shared->text, list[i], form);
      shared->append_number(out);
    }
    out += ']';
  }
  const auto as_u64 = [](const auto& v) { return v ? std::optional<std::uint64_t>(*v) : std::nullopt; };
  key(7);
  std::optional<std::uint16_t> year;
  SONAVEL_TRY(year, optional_uint<std::uint16_t>(s, c[7]));
  shell::append_json_uint(out, as_u64(year));
  key(8);
  std::optional<std::uint32_t> duration;
  SONAVEL_TRY(duration, optional_uint<std::uint32_t>(s, c[8]));
  shell::append_json_uint(out, static_cast<std::uint64_t>(duration.value_or(0)));
  for (int k = 9; k < 13; ++k) {
    key(k);
    std::optional<std::uint32_t> number;
    SONAVEL_TRY(number, optional_uint<std::uint32_t>(s, c[k]));
    shell::append_json_uint(out, as_u64(number));
  }
  key(13);
  std::optional<std::int64_t> compilation;
  SONAVEL_TRY(compilation, s.integer(c[13]));
  shell::append_json_bool(out, compilation.value_or(0) != 0);
  out += shared ? ']' : '}';
  return {};
}

// ---- room for the text of a large library
//
// The track list of a large library is tens of megabytes of text written into fresh
// memory, and the kernel maps fresh memory one 4 KiB page per fault: some ten
// thousand faults for 100,000 tracks, each costing microseconds (tens of them in a
// virtual machine). They were most of the time of the whole answer, and every answer
// paid them again once its text outgrew what the allocator keeps for reuse. So the
// text of a large answer lives in memory asked for in huge pages where the system
// offers them (one fault per 2 MiB, the rest of the text's pages filled in a single
// call), and it is grown ahead of the writer in large steps by us rather than by the
// string's own doubling, which would copy into fresh 4 KiB pages at every step.

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, and faults fill the pages instead
#endif

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Smaller texts are left to the allocator, which reuses their memory.
constexpr std::size_t kLargeText = std::size_t{8} << 20;
// Room kept ahead of the writer: more than any ordinary row takes.
constexpr std::size_t kRowRoom = std::size_t{64} << 10;

// Advice on the string's whole capacity; none of it changes what the memory holds.
void advise_large_text(std::string& out) {
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const auto end = begin + out.capacity();
  const auto huge_begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const auto huge_end = end & ~(kHugePage - 1);
  if (huge_end <= huge_begin) return;
  (void)madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  // The pages before the first huge page (less than 2 MiB) are written first: filled
  // in one call rather than one fault each.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto head = (begin + page - 1) & ~(page - 1);
  if (huge_begin > head) (void)madvise(reinterpret_cast<void*>(head), huge_begin - head, MADV_POPULATE_WRITE);
}

// Makes room in `out` for at least `capacity` bytes, keeping its text.
void reserve_text(std::string& out, std::size_t capacity) {
  if (capacity <= out.capacity()) return;
  if (capacity < kLargeText) {
    out.reserve(capacity);
    return;
  }
  std::string bigger;
  bigger.reserve(capacity);
  advise_large_text(bigger);
  bigger.append(out);
  out.swap(bigger);
}

// Keeps room for the next row ahead of the writer, growing by half again at least.
void keep_row_room(std::string& out) {
  if (out.capacity() - out.size() >= kRowRoom) return;
  reserve_text(out, std::max(out.capacity() + out.capacity() / 2, out.size() + kRowRoom) + kRowRoom);
}

// A first guess at the text of all tracks when there is no earlier answer to go by:
// the size of the database file, which the text of its tracks comes near.
std::size_t stored_bytes(Connection& conn) {
  auto stmt = conn.prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", false);
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto bytes = stmt->integer(0);
  if (!bytes || !*bytes || **bytes < 0) return 0;
  return static_cast<std::size_t>(**bytes);
}

// Room for the text of all tracks: as much as the last answer took, or at first the
// size of the database.
void reserve_track_text(Connection& conn, std::string& out, std::size_t last_size) {
  reserve_text(out, (last_size ? last_size : stored_bytes(conn)) + kRowRoom);
}

// Writes every row of the track table, good rows only, each through `append_row_json`.
Result<void> append_track_rows(Connection& conn, std::string& out, shell::JsonForm form, SharedTexts* shared) {
  auto stmt = conn.prepare("SELECT * FROM tracks");
  if (!stmt) return std::unexpected(stmt.error());
  db::SlowStatementTimer timer;
  out += '[';
  std::optional<std::array<int, 14>> columns;
  Track scratch;  // lists that need the decoder, their storage reused from row to row
  BadRows bad("Track", "tracks");
  bool first = true;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (!columns) {
      auto resolved = resolve_columns(*stmt, kTrackColumns);
      if (!resolved) return std::unexpected(resolved.error());
      columns = *resolved;
    }
    keep_row_room(out);
    const std::size_t mark = out.size();
    if (!first) out += ',';
    if (auto r = append_row_json(out, *stmt, *columns, form, scratch, shared); !r) {
      out.resize(mark);  // the row's part written so far goes
      bad.skip(stmt->blob((*columns)[0]), r.error());
      continue;
    }
    first = false;
  }
  out += ']';
  return {};
}

}  // namespace

Result<std::string> get_all_tracks_json(Connection& conn, shell::JsonForm form) {
  // Size of the last answer: the library rarely changes much between two calls, so
  // the text is usually written without growing.
  static std::atomic<std::size_t> last_size{0};
  std::string out;
  reserve_track_text(conn, out, last_size.load(std::memory_order_relaxed));
  if (auto r = append_track_rows(conn, out, form, nullptr); !r) return std::unexpected(r.error());
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

Result<std::string> get_all_tracks_packed_json(Connection& conn, shell::JsonForm form) {
  static std::atomic<std::size_t> last_size{0};
  std::string out;
  reserve_track_text(conn, out, last_size.load(std::memory_order_relaxed));
  out += R"({"keys":[)";
  // A record's keys are its columns' names, in the same order.
  for (std::size_t k = 0; k < kTrackColumns.size(); ++k) {
    if (k > 0) out += ',';
    shell::append_json_string(out, kTrackColumns[k], form);
  }
  out += R"(],"shared":)";
  out += kSharedTrackColumns;
  out += R"(,"rows":)";
  SharedTexts shared;
  if (auto r = append_track_rows(conn, out, form, &shared); !r) return std::unexpected(r.error());
  reserve_text(out, out.size() + shared.list.size() + 16);
  out += R"(,"texts":[)";
  out += shared.list;
  out += "]}";
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

Result<std::vector<Track>> get_tracks_by_ids(Connection& conn, std::span<const std::string> ids) {
  if (ids.empty()) return std::vector<Track>();
  // Each distinct id once, in the order of its first occurrence; the rows are put in
  // place by that position, so no ordering clause is needed.
  std::unordered_map<std::string_view, std::size_t> first_position;
  std::vector<std::string_view> distinct;
  first_position.reserve(ids.size());
  for (const auto& id : ids) {
    if (first_position.try_emplace(id, distinct.size()).second) distinct.push_back(id);
  }
  // A statement binds at most the connection's variable limit: longer lists (a big
  // playlist) are looked up in parts.
  const std::size_t part = static_cast<std::size_t>(std::max(1, conn.variable_limit()));
  std::vector<std::optional<Track>> slots(distinct.size());
  std::size_t found = 0;
  for (std::size_t start = 0; start < distinct.size(); start += part) {
    const std::size_t n = std::min(part, distinct.size() - start);
    auto stmt = conn.prepare("SELECT * FROM tracks WHERE id IN (" + placeholders(n) + ")", false);
    if (!stmt) return std::unexpected(stmt.error());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = stmt->bind_text(static_cast<int>(i + 1), distinct[start + i]); !r) return std::unexpected(r.error());
    }
    auto rows = collect<Track>(*stmt, kTrackColumns, decode_track);
    if (!rows) return rows;
    for (auto& track : *rows) {
      auto it = first_position.find(track.id);
      if (it == first_position.end() || slots[it->second]) continue;
      slots[it->second] = std::move(track);
      ++found;
    }
  }
  std::vector<Track> out;
  out.reserve(found);
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

Result<std::optional<Track>> get_track_by_id(Connection& conn, std::string_view id) {
  const Param params[] = {id};
  auto tracks = query_tracks(conn, "SELECT * FROM tracks WHERE id = ?", params);
  if (!tracks) return std::unexpected(tracks.error());
  if (tracks->empty()) return std::optional<Track>();
  return std::optional<Track>(std::move(tracks->front()));
}

Result<std::vector<std::string>> get_track_paths(Connection& conn) {
  return query_texts(conn, "SELECT path FROM tracks");
}

Result<void> insert_track(Connection& conn, const Track& track) {
  auto stmt = conn.prepare(
      "\n                INSERT INTO tracks (\n"
      "                    id, path, title, album, album_artist, artists, genres, year,\n"
      "                    duration, track_no, track_of, disk_no, disk_of, is_compilation\n"
      "                ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "                ");
  if (!stmt) return std::unexpected(stmt.error());
  const std::string artists = to_json_text(track.artists);
  const std::string genres = to_json_text(track.genres);
  if (auto r = stmt->bind_text(1, track.id); !r) return r;
  if (auto r = bind_track_fields(*stmt, track, 2, artists, genres); !r) return r;
  return stmt->run();
}

Result<std::int64_t> update_track(Connection& conn, const Track& track) {
  auto stmt = conn.prepare(
      "\n            UPDATE tracks SET\n"
      "                path = ?,\n"
      "                title = ?,\n"
      "                album = ?,\n"
      "                album_artist = ?,\n"
      "                artists = ?,\n"
      "                genres = ?,\n"
      "                year = ?,\n"
      "                duration = ?,\n"
      "                track_no = ?,\n"
      "                track_of = ?,\n"
      "                disk_no = ?,\n"
      "                disk_of = ?,\n"
      "                is_compilation = ?\n"
      "            WHERE id = ?\n"
      "            ");
  if (!stmt) return std::unexpected(stmt.error());
  const std::string artists = to_json_text(track.artists);
  const std::string genres = to_json_text(track.genres);
  if (auto r = bind_track_fields(*stmt, track, 1, artists, genres); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_text(14, track.id); !r) return std::unexpected(r.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return conn.changes();
}

Result<void> remove_tracks(Connection& conn, std::span<const std::string> ids) {
  const std::size_t part = static_cast<std::size_t>(std::max(1, conn.variable_limit()));
  if (ids.size() <= part) return remove_tracks_part(conn, ids);
  // More ids than one statement binds: removed in parts, all or none.
  auto transaction = db::Transaction::begin(conn);
  if (!transaction) return std::unexpected(transaction.error());
  for (std::size_t start = 0; start < ids.size(); start += part) {
    if (auto r = remove_tracks_part(conn, ids.subspan(start, std::min(part, ids.size() - start))); !r) return r;
  }
  return transaction->commit();
}

// ---------------------------------------------------------------- artists and albums

void to_json(shell::Json& j, const TracksGroup& g) {
  j = shell::Json::object();
  auto& o = j.get_ref<shell::Json::object_t&>();
  o.reserve(5);
  o.emplace_back("label", g.label);
  o.emplace_back("genres", g.genres);
  o.emplace_back("duration", g.duration);
  o.emplace_back("year", g.year ? shell::Json(*g.year) : shell::Json(nullptr));
  o.emplace_back("tracks", g.tracks);
}

Result<std::vector<std::string>> get_artists(Connection& conn) {
  return query_texts(conn,
                     "SELECT DISTINCT album_artist\n"
                     "             FROM tracks\n"
                     "             WHERE is_compilation = 0\n"
                     "             ORDER BY\n"
                     "               CASE WHEN upper(substr(album_artist, 1, 1)) BETWEEN 'A' AND 'Z' THEN 0 ELSE 1 END,\n"
                     "               album_artist COLLATE NOCASE;");
}

Result<std::vector<TracksGroup>> get_artist_tracks(Connection& conn, std::string_view artist) {
  const Param params[] = {artist};
  auto tracks = query_tracks(
      conn, "SELECT * FROM tracks WHERE album_artist = ? AND is_compilation = 0 ORDER BY album, disk_no, track_no",
      params);
  if (!tracks) return std::unexpected(tracks.error());
  return group_tracks_by_album(std::move(*tracks));
}

Result<std::vector<TracksGroup>> get_compilation_albums(Connection& conn) {
  auto tracks = query_tracks(conn, "SELECT * FROM tracks WHERE is_compilation = 1 ORDER BY album, disk_no, track_no");
  if (!tracks) return std::unexpected(tracks.error());
  return group_tracks_by_album(std::move(*tracks));
}

Result<bool> has_compilations(Connection& conn) {
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM tracks WHERE is_compilation = 1)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::no_rows_error());
  auto value = stmt->integer(0);
  if (!value) return std::unexpected(value.error());
  return value->value_or(0) != 0;
}

std::vector<TracksGroup> group_tracks_by_album(std::vector<Track> tracks) {
  std::vector<std::pair<std::string, std::vector<Track>>> entries;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& track : tracks) {
    auto [it, inserted] = index.try_emplace(track.album, entries.size());
    if (inserted) entries.emplace_back(track.album, std::vector<Track>());
    entries[it->second].second.push_back(std::move(track));
  }
  std::vector<TracksGroup> groups;
  groups.reserve(entries.size());
  for (auto& [album, list] : entries) groups.push_back(build_tracks_group(std::move(album), std::move(list)));
  sort_tracks_groups(groups);
  return groups;
}

TracksGroup build_tracks_group(std::string album, std::vector<Track> tracks) {
  TracksGroup g;
  g.label = std::move(album);
  std::unordered_set<std::string_view> seen;
  for (const auto& track : tracks) {
    for (const auto& genre : track.genres) {
      if (seen.insert(genre).second) g.genres.push_back(genre);
    }
    g.duration += track.duration;  // unsigned: wraps modulo 2^32
  }
  if (!tracks.empty()) g.year = tracks.front().year;
  g.tracks = std::move(tracks);
  return g;
}

void sort_tracks_groups(std::vector<TracksGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const TracksGroup& a, const TracksGroup& b) {
    return a.year.value_or(65535) < b.year.value_or(65535);
  });
}

// ---------------------------------------------------------------- playlists

Result<std::vector<Playlist>> get_playlists_sorted(Connection& conn) {
  auto playlists = query_playlists(conn, "SELECT * FROM playlists ORDER BY name");
  if (!playlists) return playlists;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(playlists->size());
  for (std::size_t i = 0; i < playlists->size(); ++i) keys.emplace_back(unicode_lowercase((*playlists)[i].name), i);
  // std::string compares as unsigned bytes through char_traits, a prefix first.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Playlist> sorted;
  sorted.reserve(keys.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move((*playlists)[i]));
  return sorted;
}

Result<std::optional<Playlist>> get_playlist_by_id(Connection& conn, std::string_view id) {
  const Param params[] = {id};
  auto playlists = query_playlists(conn, "SELECT * FROM playlists WHERE id = ?", params);
  if (!playlists) return std::unexpected(playlists.error());
  if (playlists->empty()) return std::optional<Playlist>();
  return std::optional<Playlist>(std::move(playlists->front()));
}

Result<Playlist> insert_playlist(Connection& conn, std::string name, std::vector<std::string> ids,
                                 std::optional<std::string> import_path) {
  Playlist playlist{new_playlist_id(), std::move(name), std::move(ids), std::move(import_path)};
  const std::string tracks = to_json_text(playlist.tracks);
  const Param params[] = {
      std::string_view(playlist.id), std::string_view(playlist.name), std::string_view(tracks),
      playlist.import_path ? Param(std::string_view(*playlist.import_path)) : Param(nullptr)};
  if (auto r = conn.execute(
          "\n            INSERT INTO playlists (id, name, tracks, import_path)\n"
          "            VALUES (?, ?, ?, ?)\n"
          "            ",
          params);
      !r) {
    return std::unexpected(r.error());
  }
  return playlist;
}

Result<Playlist> rename_playlist(Connection& conn, std::string_view id, std::string_view name) {
  const Param params[] = {name, id};
  if (auto r = conn.execute("UPDATE playlists SET name = ? WHERE id = ?", params); !r) return std::unexpected(r.error());
  return read_back_playlist(conn, id);
}

Result<Playlist> set_playlist_tracks(Connection& conn, std::string_view id, std::span<const std::string> tracks) {
  const std::string text = to_json_text(tracks);
  const Param params[] = {std::string_view(text), id};
  if (auto r = conn.execute("UPDATE playlists SET tracks = ? WHERE id = ?", params); !r) {
    return std::unexpected(r.error());
  }
  return read_back_playlist(conn, id);
}

Result<void> delete_playlist(Connection& conn, std::string_view id) {
  const Param params[] = {id};
  return conn.execute("DELETE FROM playlists WHERE id = ?", params);
}

}  // namespace sonavel
