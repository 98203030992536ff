// An in-memory library of playlists and tracks behind the fake transport,
// answering the playlist commands as the native side does.
import type { FakeNative } from "../test/fakeNative";
import type { Playlist, Track } from "./types";

export interface FakeLibrary {
  playlists: Playlist[];
  tracks: Track[];
  /** The stored playlist of that id (throws when there is none). */
  get(id: string): Playlist;
}

export function installFakeLibrary(fake: FakeNative, tracks: Track[] = [], playlists: Playlist[] = []): FakeLibrary {
  const library: FakeLibrary = {
    playlists: playlists.map((playlist) => structuredClone(playlist)),
    tracks,
    get(id) {
      const found = library.playlists.find((playlist) => playlist.id === id);
      if (!found) throw new Error(`no playlist ${id}`);
      return found;
    },
  };
  let nextId = 1;
  const find = (id: unknown) => library.playlists.find((playlist) => playlist.id === id);
  const missingRow = () => Promise.reject("no rows returned by a query that expected to return at least one row");

  fake.handle("plugin:database|get_all_tracks", () => structuredClone(library.tracks));
  fake.handle("plugin:database|get_tracks", (args) => {
    const ids = [...new Set(args.ids as string[])];
    return ids.flatMap((id) => library.tracks.filter((track) => track.id === id));
  });
  fake.handle("plugin:database|get_all_playlists", () =>
    structuredClone(library.playlists).sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase())),
  );
  fake.handle("plugin:database|get_playlist", (args) => {
    const playlist = find(args.id);
    return playlist ? structuredClone(playlist) : Promise.reject("Playlist not found");
  });
  fake.handle("plugin:database|create_playlist", (args) => {
    const playlist: Playlist = {
      id: `new-${nextId++}`,
      name: args.name as string,
      tracks: [...(args.ids as string[])],
      import_path: null,
    };
    library.playlists.push(playlist);
    return structuredClone(playlist);
  });
  fake.handle("plugin:database|rename_playlist", (args) => {
    const playlist = find(args.id);
    if (!playlist) return missingRow();
    playlist.name = args.name as string;
    return structuredClone(playlist);
  });
  fake.handle("plugin:database|set_playlist_tracks", (args) => {
    const playlist = find(args.id);
    if (!playlist) return missingRow();
    playlist.tracks = [...(args.tracks as string[])];
    return structuredClone(playlist);
  });
  fake.handle("plugin:database|delete_playlist", (args) => {
    library.playlists = library.playlists.filter((playlist) => playlist.id !== args.id);
    return null;
  });
  return library;
}
