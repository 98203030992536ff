#pragma once
// Library queries on the one connection. Every function expects the caller to hold
// the database lock (`lock_db`) for the whole call; none of them takes it. A row that
// cannot be decoded is logged with its id and left out of a query's answer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/database/records.hpp"
#include "libs/database/sqlite.hpp"
#include "libs/error.hpp"
#include "shell/json.hpp"

namespace sonavel {

using db::Connection;

// ---------------------------------------------------------------- tracks

// Every track, in table-scan order.
Result<std::vector<Track>> get_all_tracks(Connection& conn);
// The same list as the compact JSON text of its records, written row by row (in the
// ASCII form, with \u escapes, when asked).
Result<std::string> get_all_tracks_json(Connection& conn, shell::JsonForm form = shell::JsonForm::Utf8);
// The same list packed for a page that unpacks it (the texts that repeat from track
// to track are written once):
//   {"keys":[the record's keys],"shared":[columns of shared texts],
//    "rows":[[a record's values in key order],...],"texts":[the shared texts]}
// where a shared column holds the number of its text in "texts" (a list, a list of
// numbers). Unpacked, it gives the records of `get_all_tracks_json`, key for key.
Result<std::string> get_all_tracks_packed_json(Connection& conn, shell::JsonForm form = shell::JsonForm::Utf8);
// Tracks in the order of each id's first occurrence, unknown ids left out, any number
// of ids (looked up in parts under SQLite's variable limit). An empty list runs nothing.
Result<std::vector<Track>> get_tracks_by_ids(Connection& conn, std::span<const std::string> ids);
Result<std::optional<Track>> get_track_by_id(Connection& conn, std::string_view id);
// Paths of every track (the scan's set of known files).
Result<std::vector<std::string>> get_track_paths(Connection& conn);

// Stores a new track; a path or id already in the library fails on its constraint.
Result<void> insert_track(Connection& conn, const Track& track);
// Overwrites every stored field of the track with `track.id`; an unknown id changes
// nothing. Returns the number of rows changed (0 or 1).
Result<std::int64_t> update_track(Connection& conn, const Track& track);
// Ids of no track are harmless; any number of ids (in parts, in one transaction, when
// they exceed SQLite's variable limit).
Result<void> remove_tracks(Connection& conn, std::span<const std::string> ids);

// ---------------------------------------------------------------- artists and albums

// One album of the artist and compilation views.
struct TracksGroup {
  std::string label;
  std::vector<std::string> genres;  // distinct, first-seen order
  std::uint32_t duration = 0;       // sum, wrapping
  std::optional<std::uint16_t> year;  // the first track's
  std::vector<Track> tracks;

  bool operator==(const TracksGroup&) const = default;
};
void to_json(shell::Json& j, const TracksGroup& g);

// Album artists of non-compilation tracks: those starting with an ASCII letter first,
// each part in case-insensitive (ASCII) order.
Result<std::vector<std::string>> get_artists(Connection& conn);
Result<std::vector<TracksGroup>> get_artist_tracks(Connection& conn, std::string_view artist);
Result<std::vector<TracksGroup>> get_compilation_albums(Connection& conn);
Result<bool> has_compilations(Connection& conn);

// Tracks (ordered by album, disc, number) grouped by exact album text in order of
// first appearance, then stably sorted by year (no year counts as 65535).
std::vector<TracksGroup> group_tracks_by_album(std::vector<Track> tracks);
TracksGroup build_tracks_group(std::string album, std::vector<Track> tracks);
void sort_tracks_groups(std::vector<TracksGroup>& groups);

// ---------------------------------------------------------------- playlists

// Sorted by the Unicode lower-case form of the name, ties in byte order.
Result<std::vector<Playlist>> get_playlists_sorted(Connection& conn);
Result<std::optional<Playlist>> get_playlist_by_id(Connection& conn, std::string_view id);
// A new playlist with a fresh random id; the given ids are stored as they are.
Result<Playlist> insert_playlist(Connection& conn, std::string name, std::vector<std::string> ids,
                                 std::optional<std::string> import_path = std::nullopt);
// Update, then read the playlist back; an unknown id gives the "no rows" error.
Result<Playlist> rename_playlist(Connection& conn, std::string_view id, std::string_view name);
Result<Playlist> set_playlist_tracks(Connection& conn, std::string_view id, std::span<const std::string> tracks);
Result<void> delete_playlist(Connection& conn, std::string_view id);

// ---------------------------------------------------------------- helpers

// Compact JSON text of a list of strings, as the list columns hold it.
std::string to_json_text(std::span<const std::string> values);
// Full Unicode lower-casing (final sigma included).
std::string unicode_lowercase(std::string_view text);
// A random version-4 UUID, lower case with hyphens.
std::string new_playlist_id();

}  // namespace sonavel
