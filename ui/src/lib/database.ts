// Wrappers of the "database" plugin's commands. Every successful call writes
// a timing line to the native log; failures reach the caller untouched.
import { invoke } from "./native";
import { logger } from "./logger";
import type { Playlist, ScanResult, Track, TracksGroup } from "./types";

async function timed<T>(method: string, command: string, args?: Record<string, unknown>): Promise<T> {
  const start = Date.now();
  const result = await invoke<T>(`plugin:database|${command}`, args);
  logger.info(`[DatabaseBridge] ${method} (${Math.round(Date.now() - start)}ms)`);
  return result;
}

export const DatabaseBridge = {
  getAllTracks: () => timed<Track[]>("getAllTracks", "get_all_tracks"),
  getTracks: (ids: string[]) => timed<Track[]>("getTracks", "get_tracks", { ids }),
  updateTrack: (track: Track) => timed<Track>("updateTrack", "update_track", { track }),
  removeTracks: (ids: string[]) => timed<null>("removeTracks", "remove_tracks", { ids }),
  importTracks: (paths: string[], refresh = false) =>
    timed<ScanResult>("importTracks", "scan_library", { importPaths: paths, refresh }),
  getAllArtists: () => timed<string[]>("getAllArtists", "get_artists"),
  getArtistTracks: (artist: string) => timed<TracksGroup[]>("getArtistTracks", "get_artist_tracks", { artist }),
  hasCompilations: () => timed<boolean>("hasCompilations", "has_compilations"),
  getCompilationAlbums: () => timed<TracksGroup[]>("getCompilationAlbums", "get_compilation_albums"),
  getAllPlaylists: () => timed<Playlist[]>("getAllPlaylists", "get_all_playlists"),
  getPlaylist: (id: string) => timed<Playlist>("getPlaylist", "get_playlist", { id }),
  createPlaylist: (name: string, ids: string[]) => timed<Playlist>("createPlaylist", "create_playlist", { name, ids }),
  renamePlaylist: (id: string, name: string) => timed<Playlist>("renamePlaylist", "rename_playlist", { id, name }),
  setPlaylistTracks: (id: string, tracks: string[]) =>
    timed<Playlist>("setPlaylistTracks", "set_playlist_tracks", { id, tracks }),
  exportPlaylist: (id: string) => timed<null>("exportPlaylist", "export_playlist", { id }),
  deletePlaylist: (id: string) => timed<null>("deletePlaylist", "delete_playlist", { id }),
  reset: () => timed<null>("reset", "reset"),
};
