/*
 * Tests the library's queries against a real file opened by open_library_database. Covered are the
 * JSON forms of tracks and playlists, strict decoding of rows, the plain and packed track-list
 * texts, id lookups beyond the bind limit, the order of playlists and artists, album groups, and
 * track writes. Rows damaged with raw SQL after insertion must be left out of every answer and
 * logged, and the tests check both what remains and the log lines. unpack rebuilds the records
 * from the packed form so it can be compared with the plain list.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "libs/database/library_fixture.hpp"
#include "support/log_capture.hpp"

namespace sonavel::testing {
namespace {

using shell::Json;

// The records a packed track list stands for, as the page unpacks it.
nlohmann::ordered_json unpack(const std::string& text) {
  // The packed object has "keys", "texts", "shared" column indices and "rows". In a shared column
  // a value is an index into texts, or an array of such indices, and null stays null. For example,
  // keys ["id","artists"], shared [1], texts ["X"] and row ["a",[0]] give
  // {"id":"a","artists":["X"]}.
  const auto packed = nlohmann::ordered_json::parse(text);
  const auto& keys = packed.at("keys");
  const auto& texts = packed.at("texts");
  std::vector<bool> shared(keys.size());
  // at() throws on a column index outside keys, so a malformed packed text fails the test.
  for (const auto& column : packed.at("shared")) shared.at(column.get<std::size_t>()) = true;
  auto records = nlohmann::ordered_json::array();
  for (const auto& row : packed.at("rows")) {
    EXPECT_EQ(row.size(), keys.size());
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      auto value = row.at(k);
      if (shared[k] && value.is_array()) {
        for (auto& item : value) item = texts.at(item.get<std::size_t>());
      } else if (shared[k] && !value.is_null()) {
        value = texts.at(value.get<std::size_t>());
      }
      // Keys are added in the order of "keys", and ordered_json keeps that order, so the
      // comparison with the plain list checks key order too.
      record[keys[k].get<std::string>()] = value;
    }
    records.push_back(std::move(record));
  }
  return records;
}

class Queries : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<db::Connection> conn;
  // Each test gets a fresh, fully migrated file in its own temporary folder on a direct
  // connection, without the plugin.
  void SetUp() override {
    auto c = open_library_database(dir / "sonavel.db");
    ASSERT_TRUE(c) << c.error().display();
    conn = std::move(*c);
  }
  void add(const std::vector<Track>& tracks) {
    // ASSERT_TRUE here returns only from add. The id is streamed so a failure names the track.
    for (const auto& t : tracks) ASSERT_TRUE(insert_track(*conn, t)) << t.id;
  }
  void sql(const std::string& text) { ASSERT_TRUE(conn->execute_batch(text)) << text; }
  std::vector<std::string> ids_of(const std::vector<Track>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks) out.push_back(t.id);
    return out;
  }
};

TEST(Records, JsonFormsHaveEveryKeyInOrder) {
  Track t = make_track("a");
  t.title = "Ünïcode \"quoted\"";
  t.year.reset();
  t.is_compilation = true;
  // The expected literal fixes the key order. An absent year and unset track_of, disk_no and
  // disk_of are written as null.
  EXPECT_EQ(Json(t).dump(),
            R"({"id":"a","path":"/music/a.mp3","title":"Ünïcode \"quoted\"","album":"Album","album_artist":"Artist",)"
            R"("artists":["Artist"],"genres":["Rock"],"year":null,"duration":180,"track_no":1,"track_of":null,)"
            R"("disk_no":null,"disk_of":null,"is_compilation":true})");
  // Playlist fields are id, name, tracks and import_path. The repeated "a" stays in the list.
  Playlist p{"p1", "Mix", {"a", "a"}, std::nullopt};
  EXPECT_EQ(Json(p).dump(), R"({"id":"p1","name":"Mix","tracks":["a","a"],"import_path":null})");
  EXPECT_EQ(Json(p).get<Playlist>(), p);
  EXPECT_EQ(Json(t).get<Track>(), t);
}

TEST(Records, TrackReaderIsStrict) {
  const Json base = Json(make_track("a"));
  auto with = [&](const char* key, Json value) { Json j = base; j[key] = std::move(value); return j; };
  auto without = [&](const char* key) { Json j = base; j.erase(key); return j; };
  struct Case { const char* name; Json input; std::string error; };
  // The ranges are 0 to 65535 for year and 0 to 4294967295 for the 32-bit counts. Fractions and
  // numbers given as text are refused, and the array form needs 14 elements, one per field.
  const std::vector<Case> bad = {
      {"missing title", without("title"), "missing field `title`"},
      {"missing is_compilation", without("is_compilation"), "missing field `is_compilation`"},
      {"year too big", with("year", 70000), "invalid value: integer `70000`, expected an integer from 0 to 65535"},
      {"negative duration", with("duration", -1), "invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
      {"fraction", with("track_no", 1.5), "invalid type: floating point `1.5`, expected an integer from 0 to 4294967295"},
      {"number as text", with("duration", "3"), "invalid type: string \"3\", expected an integer from 0 to 4294967295"},
      {"artists not strings", with("artists", Json::array({1})), "invalid type: integer `1`, expected a string"},
      {"not an object", Json("track"), "invalid type: string \"track\", expected struct Track"},
      {"short array", Json::array({"a"}), "invalid length 1, expected struct Track with 14 elements"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    try {
      (void)c.input.get<Track>();
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Optional numbers may be missing or null, unknown keys are ignored, the array form works.
  Json lenient = without("year");
  lenient["disk_no"] = nullptr;
  lenient["extra"] = "ignored";
  Track read = lenient.get<Track>();
  EXPECT_FALSE(read.year);
  EXPECT_FALSE(read.disk_no);
  Json as_array = Json::array();
  // The array form takes base's values by position, in the order base yields them.
  for (auto& [k, v] : base.items()) as_array.push_back(v);
  EXPECT_EQ(as_array.get<Track>(), make_track("a"));
}

TEST_F(Queries, RowsDecodeStrictly) {
  add({make_track("a")});
  sql("UPDATE tracks SET year = NULL, is_compilation = 7, artists = ' [ \"x\" , \"\\u00e9\\ud83c\\udfb5\" ] '");
  auto t = get_track_by_id(*conn, "a");
  ASSERT_TRUE(t && *t) << (t ? "" : t.error().display());
  EXPECT_FALSE((*t)->year);
  EXPECT_TRUE((*t)->is_compilation);
  EXPECT_EQ((*t)->artists, (std::vector<std::string>{"x", "é🎵"}));

  struct Case { const char* name; std::string update; std::string error; };
  const std::vector<Case> bad = {
      {"artists not a list", "artists = '\"x\"'",
       "error occurred while decoding column \"artists\": [json.exception.type_error.302] type must be array, but is string"},
      {"trailing text", "genres = '[] x'",
       "error occurred while decoding column \"genres\": [json.exception.parse_error.101] parse error at line 1, column 4: "
       "syntax error while parsing value - invalid literal; last read: '[] x'; expected end of input"},
      {"duration real", "duration = 1.5",
       "error occurred while decoding column \"duration\": mismatched types; expected SQL type INTEGER, found SQL type REAL"},
      {"year out of range", "year = 65536",
       "error occurred while decoding column \"year\": out of range integral type conversion attempted"},
      {"negative track", "track_no = -1",
       "error occurred while decoding column \"track_no\": out of range integral type conversion attempted"},
      {"title blob", "title = x'41'",
       "error occurred while decoding column \"title\": mismatched types; expected SQL type TEXT, found SQL type BLOB"},
      {"title bad utf-8", "title = CAST(x'ff41' AS TEXT)", "error occurred while decoding column \"title\": invalid utf-8 sequence"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // A savepoint per case lets ROLLBACK TO undo the damage, so the next case starts from the good
    // row.
    sql("SAVEPOINT s; UPDATE tracks SET " + c.update + ";");
    // The row is left out of every answer and logged with its id and the cause.
    LogCapture log;
    // A single unreadable row gives an empty result, not an error, and the whole list becomes
    // "[]".
    EXPECT_FALSE(get_track_by_id(*conn, "a").value());
    EXPECT_EQ(get_all_tracks_json(*conn).value(), "[]");
    EXPECT_TRUE(log.contains("Track \"a\" cannot be read and is left out: " + c.error)) << ::testing::PrintToString(log.messages());
    sql("ROLLBACK TO s; RELEASE s;");
  }
}

// The list written straight from the rows is byte for byte the text of the decoded
// records, whatever form the stored texts and lists are in.
TEST_F(Queries, TrackListTextMatchesTheRecords) {
  // The id holds a quote, a backslash, a tab and the control bytes 0x01 and 0x7f, and the album
  // has a character outside the BMP. Together with disk_no at the 32-bit maximum and track_of 0,
  // these test every escape and bound in the direct writer.
  Track odd = make_track("odd \"q\" \\ \t\x01\x7f", "Ålbum ♫ 𝄞");
  odd.title = "日本語";
  odd.artists = {"", "a\"b", "é"};
  odd.genres = {};
  odd.year = std::nullopt;
  odd.track_of = 0;
  odd.disk_no = 4294967295u;
  odd.is_compilation = true;
  add({make_track("a"), odd, make_track("b"), make_track("c"), make_track("d"), make_track("e"), make_track("f")});
  // Lists as other writers may have stored them: blanks, escapes, empty strings.
  sql("UPDATE tracks SET artists = ' [ \"x\" , \"y\" ] ' WHERE id = 'b';"
      "UPDATE tracks SET artists = '[\"a\\/b\",\"\\u0041\"]', genres = '[\"\"]' WHERE id = 'c';"
      "UPDATE tracks SET genres = '[\"Rock\",\"Pop\"]', artists = '[\"\\u00e9\"]' WHERE id = 'd';"
      "UPDATE tracks SET genres = '[\"Rock\"\n]' WHERE id = 'e';"
      "UPDATE tracks SET genres = '[\"a]\",\"b,\"]', title = '' WHERE id = 'f';");
  const auto records = get_all_tracks(*conn);
  ASSERT_TRUE(records) << records.error().display();
  for (const auto form : {shell::JsonForm::Utf8, shell::JsonForm::Ascii}) {
    const auto text = get_all_tracks_json(*conn, form);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, json_text(*records, form));
    // Packed, it unpacks to the same records, key for key and in the same order.
    const auto packed = get_all_tracks_packed_json(*conn, form);
    ASSERT_TRUE(packed) << packed.error().display();
    EXPECT_EQ(unpack(*packed), nlohmann::ordered_json::parse(*text)) << *packed;
  }
  // The default form equals the plain dump of the records.
  EXPECT_EQ(*get_all_tracks_json(*conn), Json(*records).dump());
}

// A library whose text runs to many megabytes: the text is grown in steps while the
// rows are written, and no byte may be lost, doubled or moved at a step, nor where a
// bad row is taken back out. Long accented titles make the ASCII form three times the
// size of what is stored, so it outgrows any first guess.
TEST_F(Queries, LargeTrackListTextMatchesTheRecords) {
  std::string accented;
  // Every seventh piece, starting with the first, is a quoted "q"; the other 771 of the 900 pieces
  // are "é".
  for (int i = 0; i < 900; ++i) accented += i % 7 ? "é" : "\"q\" ";
  std::vector<Track> tracks;
  for (int i = 0; i < 3000; ++i) {
    Track t = make_track(fmt::format("t{:04}", i), fmt::format("Album {}", i % 40));
    t.title = fmt::format("{} {}", i, accented.substr(0, accented.size() - (i % 11) * 3));
    t.artists = {"Artist", fmt::format("Guest {}", i % 13)};
    tracks.push_back(std::move(t));
  }
  sql("BEGIN");
  add(tracks);
  sql("COMMIT");
  // A genres value that is not JSON makes every 97th row unreadable. With rowids 1 to 3000, that
  // is 30 rows taken back out along the way.
  sql("UPDATE tracks SET genres = 'x' WHERE rowid % 97 = 0");  // left out
  const auto records = get_all_tracks(*conn);
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_LT(records->size(), tracks.size());
  // Twice in each form: the second call starts from the size of the first.
  for (const auto form : {shell::JsonForm::Utf8, shell::JsonForm::Ascii, shell::JsonForm::Ascii}) {
    const std::string expected = json_text(*records, form);
    const auto text = get_all_tracks_json(*conn, form);
    ASSERT_TRUE(text) << text.error().display();
    // The size is checked first, so mismatch compares ranges of equal length and reports the first
    // differing byte.
    ASSERT_EQ(text->size(), expected.size());
    const auto [ours, theirs] = std::ranges::mismatch(*text, expected);
    EXPECT_TRUE(ours == text->end()) << "first difference at byte " << (ours - text->begin());
    const auto packed = get_all_tracks_packed_json(*conn, form);
    ASSERT_TRUE(packed) << packed.error().display();
    EXPECT_TRUE(unpack(*packed) == nlohmann::ordered_json::parse(expected));
  }
}

TEST_F(Queries, BadRowsAreLoggedAndLeftOut) {
  std::vector<Track> tracks;
  for (const char* id : {"a", "b", "c", "d"}) tracks.push_back(make_track(id));
  tracks[3].is_compilation = true;
  tracks[3].title = "Ünïcode \"quoted\"";  // the fast writer's escapes still match
  add(tracks);
  // Makes track b's artists unreadable, and playlist "bad" gets a tracks value that is not JSON.
  sql("UPDATE tracks SET artists = 'nope' WHERE id = 'b'");
  ASSERT_TRUE(insert_playlist(*conn, "good", {"a", "b"}));
  ASSERT_TRUE(insert_playlist(*conn, "bad", {"c"}));
  sql("UPDATE playlists SET tracks = '{' WHERE name = 'bad'");
  const std::vector<Track> good = {tracks[0], tracks[2], tracks[3]};

  LogCapture log;
  EXPECT_EQ(get_all_tracks(*conn).value(), good);
  for (auto form : {shell::JsonForm::Utf8, shell::JsonForm::Ascii}) {
    EXPECT_EQ(get_all_tracks_json(*conn, form).value(), json_text(good, form));
    EXPECT_EQ(unpack(get_all_tracks_packed_json(*conn, form).value()), nlohmann::ordered_json::parse(json_text(good, form)));
  }
  const std::vector<std::string> ids = {"d", "b", "a", "c"};
  // The results follow the order of the asked ids, with b left out.
  EXPECT_EQ(ids_of(get_tracks_by_ids(*conn, ids).value()), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_FALSE(get_track_by_id(*conn, "b").value());
  auto groups = get_artist_tracks(*conn, "Artist").value();
  ASSERT_EQ(groups.size(), 1u);
  // d is a compilation, so only a and c appear in the artist's album group. d counts among the
  // compilation albums instead.
  EXPECT_EQ(ids_of(groups[0].tracks), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(get_compilation_albums(*conn).value().size(), 1u);
  const auto playlists = get_playlists_sorted(*conn).value();
  ASSERT_EQ(playlists.size(), 1u);
  EXPECT_EQ(playlists[0].name, "good");
  const auto lines = log.messages("sonavel::libs::database");
  ASSERT_FALSE(lines.empty());
  // Every line logged under the database target is either b's artists decode error or a playlist
  // line.
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("Track \"b\" cannot be read and is left out: error occurred while decoding column "
                                 "\"artists\"") ||
                line.starts_with("Playlist \"")) << line;
  }

  // A text that is not UTF-8 leaves that artist out of the list of artists.
  sql("UPDATE tracks SET artists = '[]', album_artist = CAST(x'ff41' AS TEXT) WHERE id = 'b'");
  EXPECT_EQ(get_artists(*conn).value(), std::vector<std::string>{"Artist"});
}

TEST_F(Queries, ManyBadRowsLogABoundedNumberOfLines) {
  std::vector<Track> tracks;
  for (int i = 0; i < 200; ++i) tracks.push_back(make_track(fmt::format("t{:03}", i)));
  sql("BEGIN");
  add(tracks);
  sql("COMMIT");
  // All 200 rows get an unreadable genres value.
  sql("UPDATE tracks SET genres = 'x'");
  LogCapture log;
  EXPECT_EQ(get_all_tracks_json(*conn).value(), "[]");
  const auto lines = log.messages("sonavel::libs::database");
  EXPECT_LE(lines.size(), 21u);
  ASSERT_FALSE(lines.empty());
  // At most 21 lines: up to 20 single lines, then one summary. 200 − 20 = 180 appears in the last
  // line.
  EXPECT_EQ(lines.back(), "180 more tracks cannot be read and are left out");
}

TEST_F(Queries, TracksByIdsFollowFirstOccurrence) {
  add({make_track("a"), make_track("b"), make_track("c")});
  // b comes first, a second, and the repeated b and the unknown x are dropped. An empty list and a
  // missing single id both give empty results.
  const std::vector<std::string> ids = {"b", "a", "b", "x"};
  auto tracks = get_tracks_by_ids(*conn, ids);
  ASSERT_TRUE(tracks);
  EXPECT_EQ(ids_of(*tracks), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(get_tracks_by_ids(*conn, {}).value().empty());
  EXPECT_FALSE(get_track_by_id(*conn, "x").value());
}

TEST_F(Queries, TracksByIdsAnyNumber) {
  // More ids than one statement may bind: looked up in parts, with the order of each
  // id's first occurrence and the repeats dropped as for a short list.
  constexpr int n = 40000;
  std::vector<Track> tracks;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    tracks.push_back(make_track(fmt::format("id{:05}", n - 1 - i)));
    ids.push_back(tracks.back().id);
  }
  sql("BEGIN");
  add(tracks);
  sql("COMMIT");
  std::vector<std::string> asked = ids;
  asked.insert(asked.begin() + 5, "unknown");
  asked.push_back(ids.front());             // a repeat across the parts
  // ids[39000] ("id00999") is asked at position 1, so it moves there in the result and is dropped
  // at its later place.
  asked.insert(asked.begin() + 1, ids[39000]);  // a late id asked early
  std::vector<std::string> expected = ids;
  expected.erase(expected.begin() + 39000);
  expected.insert(expected.begin() + 1, ids[39000]);
  auto all = get_tracks_by_ids(*conn, asked);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(ids_of(*all), expected);
  // Removing them all works the same way.
  std::vector<std::string> remove(ids.begin() + 1, ids.end());
  remove.push_back("unknown");
  ASSERT_TRUE(remove_tracks(*conn, remove));
  EXPECT_EQ(ids_of(get_all_tracks(*conn).value()), std::vector<std::string>{ids[0]});
}

TEST_F(Queries, PlaylistsSortByLowerCaseNameThenBytes) {
  for (const char* name : {"b", "B", "a", "C", "abc", "Abc", "ABC", "σ", "Σ"}) {
    ASSERT_TRUE(insert_playlist(*conn, name, {}));
  }
  std::vector<std::string> names;
  const auto sorted = get_playlists_sorted(*conn).value();
  for (const auto& p : sorted) names.push_back(p.name);
  // Ties on the lowercase name fall back to byte order, which puts uppercase first: "ABC" before
  // "Abc" before "abc", and "Σ" (CE A3) before "σ" (CF 83).
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ABC", "Abc", "abc", "B", "b", "C", "Σ", "σ"}));
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ"), "οδος");  // final sigma
}

TEST_F(Queries, InsertedPlaylistIsStoredAsGiven) {
  auto p = insert_playlist(*conn, "", {"x", "x", "y"});
  ASSERT_TRUE(p);
  // 36 characters, with '4' at index 14 and one of 8, 9, a or b at index 19, is the layout of a
  // version-4 UUID in lowercase.
  ASSERT_EQ(p->id.size(), 36u);
  EXPECT_EQ(p->id[14], '4');
  EXPECT_NE(std::string("89ab").find(p->id[19]), std::string::npos);
  EXPECT_EQ(p->id, unicode_lowercase(p->id));
  EXPECT_EQ(get_playlist_by_id(*conn, p->id).value(), *p);
  auto stmt = conn->prepare("SELECT tracks, import_path IS NULL FROM playlists", false);
  ASSERT_TRUE(stmt && stmt->step().value());
  // The track list is stored as compact JSON with its repeats kept, and import_path is NULL when
  // none is given.
  EXPECT_EQ(stmt->text(0).value(), R"(["x","x","y"])");
  EXPECT_EQ(stmt->integer(1).value(), 1);

  ASSERT_TRUE(insert_playlist(*conn, "one", {}, "/lists/a.m3u"));
  auto twice = insert_playlist(*conn, "two", {}, "/lists/a.m3u");
  ASSERT_FALSE(twice);
  // import_path is unique, so a second playlist with the same path fails with SQLite's extended
  // code 2067.
  EXPECT_EQ(twice.error().display(),
            "error returned from database: (code: 2067) UNIQUE constraint failed: playlists.import_path");
}

TEST_F(Queries, ArtistsOrderLettersFirstCaseInsensitively) {
  std::vector<Track> tracks;
  for (const char* artist : {"delta", "Alpha", "Zulu", "2nd Wave", "Élan", "", "Alpha", "Comp Only"}) {
    Track t = make_track(fmt::format("t{}", tracks.size()));
    t.album_artist = artist;
    t.is_compilation = std::string(artist) == "Comp Only";
    tracks.push_back(t);
  }
  add(tracks);
  // Names starting with an ASCII letter come first, ignoring case. The empty name, "2nd Wave" and
  // "Élan" follow. The repeated "Alpha" appears once and the compilation-only "Comp Only" not at
  // all.
  EXPECT_EQ(get_artists(*conn).value(),
            (std::vector<std::string>{"Alpha", "delta", "Zulu", "", "2nd Wave", "Élan"}));
}

TEST_F(Queries, AlbumGroups) {
  auto track = [](std::string id, std::string album, std::optional<std::uint16_t> year,
                  std::optional<std::uint32_t> disk, std::uint32_t no) {
    Track t = make_track(std::move(id), std::move(album), year);
    t.disk_no = disk;
    t.track_no = no;
    return t;
  };
  std::vector<Track> tracks = {
      track("b1", "B", 1990, 1, 1), track("a1", "A", std::nullopt, 1, 1), track("c1", "C", 1990, 1, 1),
      // D: the first track (no disc number, no year) decides the year.
      track("d2", "D", 2001, 1, 1), track("d1", "D", std::nullopt, std::nullopt, 1),
      track("other", "B", 1970, 1, 2),
  };
  // "other" shares album B but has a different album artist, so it is not in Artist's groups.
  tracks[5].album_artist = "Someone else";
  tracks[0].genres = {"Rock", "Pop"};
  tracks[0].duration = 4294967295u;
  Track b2 = track("b2", "B", 1990, 1, 2);
  b2.genres = {"Pop", "rock"};
  b2.duration = 2;
  tracks.push_back(b2);
  add(tracks);

  auto groups = get_artist_tracks(*conn, "Artist");
  ASSERT_TRUE(groups);
  std::vector<std::string> labels;
  for (const auto& g : *groups) labels.push_back(g.label);
  // The two 1990 albums come first in label order, then the albums without a year.
  EXPECT_EQ(labels, (std::vector<std::string>{"B", "C", "A", "D"}));
  const auto& b = (*groups)[0];
  // Genres are merged in first-seen order and compared case-sensitively, so "rock" is kept beside
  // "Rock".
  EXPECT_EQ(b.genres, (std::vector<std::string>{"Rock", "Pop", "rock"}));
  // Durations add in 32 bits: 4294967295 + 2 wraps to 1.
  EXPECT_EQ(b.duration, 1u);
  EXPECT_EQ(ids_of(b.tracks), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_FALSE((*groups)[3].year);
  // d1, without a disc number, sorts before d2 on disc 1, so d1 decides the group's year, which is
  // none.
  EXPECT_EQ(ids_of((*groups)[3].tracks), (std::vector<std::string>{"d1", "d2"}));
  // The JSON of a group starts with label, genres, duration and then year.
  EXPECT_EQ(Json((*groups)[2]).dump().substr(0, 50), R"({"label":"A","genres":["Rock"],"duration":180,"yea)");

  EXPECT_TRUE(get_artist_tracks(*conn, "artist").value().empty());  // exact match only
  EXPECT_FALSE(has_compilations(*conn).value());
  sql("UPDATE tracks SET is_compilation = 1 WHERE id IN ('b1', 'other')");
  EXPECT_TRUE(has_compilations(*conn).value());
  auto compilations = get_compilation_albums(*conn).value();
  // Compilations are grouped by album text alone: b1 (Artist) and other (Someone else) make one
  // group, with b1's year 1990.
  ASSERT_EQ(compilations.size(), 1u);  // one album text, two album artists
  EXPECT_EQ(ids_of(compilations[0].tracks), (std::vector<std::string>{"b1", "other"}));
  EXPECT_EQ(compilations[0].year, 1990);
}

TEST_F(Queries, TrackWritesAndRemoval) {
  add({make_track("a"), make_track("b"), make_track("c")});
  Track a = make_track("a");
  a.path = "/elsewhere/a.flac";
  a.artists = {};
  a.year.reset();
  // update_track returns the number of rows changed: 1 for an existing id and 0 for an unknown
  // one.
  EXPECT_EQ(update_track(*conn, a).value(), 1);
  EXPECT_EQ(get_track_by_id(*conn, "a").value(), a);
  EXPECT_EQ(update_track(*conn, make_track("nobody")).value(), 0);
  Track clash = make_track("b");
  clash.path = a.path;
  // b may not take the path a now has, because paths are unique.
  EXPECT_EQ(update_track(*conn, clash).error().display(),
            "error returned from database: (code: 2067) UNIQUE constraint failed: tracks.path");

  // Repeated and unknown ids are accepted. An empty list changes nothing and leaves only b's path.
  const std::vector<std::string> remove = {"a", "x", "a", "c"};
  ASSERT_TRUE(remove_tracks(*conn, remove));
  EXPECT_EQ(ids_of(get_all_tracks(*conn).value()), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(remove_tracks(*conn, {}));
  EXPECT_EQ(get_track_paths(*conn).value(), (std::vector<std::string>{"/music/b.mp3"}));
}

}  // namespace
}  // namespace sonavel::testing
