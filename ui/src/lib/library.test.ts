import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { initialLibraryState, useLibraryStore } from "../stores/library";
import { installFakeConfig, installFakeNative, settle, type FakeNative } from "../test/fakeNative";
import { loadCatalogue } from "./i18n";
import { LibraryAPI, mergeLibraryFolders } from "./library";
import { player } from "./player";
import { installFakeAudio, makeTrack } from "./player.fake";
import { toasts, type Toast } from "./toasts";
import type { Config, ScanResult, Track } from "./types";

let fake: FakeNative;
let config: { current: Config };
let shown: Toast[];
let unsubscribe: () => void;

beforeEach(async () => {
  await loadCatalogue("en");
  fake = installFakeNative();
  config = installFakeConfig(fake);
  useLibraryStore.setState({ ...initialLibraryState });
  shown = [];
  unsubscribe = toasts.subscribe((toast) => shown.push(toast));
});

afterEach(() => unsubscribe());

const scanResult = (tracks: number, playlists = 0): ScanResult => ({
  track_count: tracks,
  track_failures: 1,
  playlist_count: playlists,
  playlist_failures: 1,
});

describe("mergeLibraryFolders", () => {
  it.each([
    [["/music"], ["/music/rock"], ["/music"]],
    [["/music2"], ["/music"], ["/music", "/music2"]], // a shared name prefix is not a parent folder
    [["/music", "/home/me"], ["/"], ["/"]],
    [["/music"], ["/music/"], ["/music"]],
    [["/music/"], ["/music/rock"], ["/music/"]],
    [[], ["/music", "/music"], ["/music"]],
    [[], ["/b", "/a", "/C"], ["/C", "/a", "/b"]],
    [["/a/b", "/a/c"], ["/a"], ["/a"]],
  ])("%j + %j -> %j", (stored, added, expected) => {
    expect(mergeLibraryFolders(stored, added)).toEqual(expected);
  });
});

describe("folders", () => {
  it("adds folders to the stored list and writes it once, without scanning", async () => {
    config.current.library_folders = ["/music"];
    await LibraryAPI.addLibraryFolders(["/music/rock", "/podcasts"]);
    expect(config.current.library_folders).toEqual(["/music", "/podcasts"]);
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(1);
    expect(fake.callsOf("plugin:database|scan_library")).toHaveLength(0);
  });

  it("overlapping additions and removals keep every change", async () => {
    config.current.library_folders = ["/old", "/music"];
    await Promise.all([
      LibraryAPI.addLibraryFolders(["/podcasts"]),
      LibraryAPI.addLibraryFolders(["/books"]),
      LibraryAPI.removeLibraryFolder("/old"),
      LibraryAPI.addLibraryFolders(["/music/rock", "/films"]),
    ]);
    expect(config.current.library_folders).toEqual(["/books", "/films", "/music", "/podcasts"]);
  });

  it("reports a failed read when adding and stores nothing", async () => {
    fake.handle("plugin:config|get_config", () => Promise.reject("config lock poisoned"));
    await expect(LibraryAPI.addLibraryFolders(["/music"])).resolves.toBeUndefined();
    expect(shown.map((t) => [t.type, t.title])).toEqual([["danger", "config lock poisoned"]]);
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(0);
  });

  it("removes a folder only by exact text, writing only when something was removed", async () => {
    config.current.library_folders = ["/music", "/podcasts"];
    await LibraryAPI.removeLibraryFolder("/music/");
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(0);
    await LibraryAPI.removeLibraryFolder("/music");
    expect(config.current.library_folders).toEqual(["/podcasts"]);
  });

  it("lets a failed read of the folders reach the caller", async () => {
    fake.handle("plugin:config|get_config", () => Promise.reject("broken"));
    await expect(LibraryAPI.removeLibraryFolder("/music")).rejects.toBe("broken");
  });
});

describe("scan", () => {
  it.each([
    { refresh: false, result: scanResult(0, 0), toasts: [] },
    { refresh: false, result: scanResult(3, 0), toasts: ["3 track(s) were added to the library."] },
    {
      refresh: false,
      result: scanResult(3, 2),
      toasts: ["3 track(s) were added to the library.", "2 playlist(s) were added to the library."],
    },
    { refresh: true, result: scanResult(5, 0), toasts: ["5 track(s) were refreshed."] },
    { refresh: true, result: scanResult(0, 1), toasts: ["1 playlist(s) were added to the library."] },
  ])("refresh=$refresh with $result.track_count tracks, $result.playlist_count playlists", async ({ refresh, result, toasts: texts }) => {
    config.current.library_folders = ["/b", "/a"];
    fake.handle("plugin:database|scan_library", () => result);
    await LibraryAPI.scan(refresh);
    expect(fake.callsOf("plugin:database|scan_library")).toEqual([{ importPaths: ["/b", "/a"], refresh }]);
    expect(shown.map((t) => [t.type, t.timeout, t.title])).toEqual(texts.map((text) => ["success", 5000, text]));
  });

  it("shows a failing scan in a danger toast and ends the scanning state", async () => {
    fake.handle("plugin:database|scan_library", () => {
      expect(useLibraryStore.getState().refreshing).toBe(true);
      LibraryAPI.setRefresh(200, 400);
      return Promise.reject("UNIQUE constraint failed: tracks.path");
    });
    await expect(LibraryAPI.scan()).resolves.toBeUndefined();
    expect(shown.map((t) => [t.type, t.title])).toEqual([["danger", "UNIQUE constraint failed: tracks.path"]]);
    expect(useLibraryStore.getState()).toMatchObject({ refreshing: false, refresh: { current: 0, total: 0 } });
  });

  it("keeps showing a scan until the last of two overlapping scans has ended", async () => {
    const pending: ((result: ScanResult) => void)[] = [];
    fake.handle("plugin:database|scan_library", () => new Promise<ScanResult>((resolve) => pending.push(resolve)));
    const first = LibraryAPI.scan();
    const second = LibraryAPI.scan();
    await settle();
    expect(pending).toHaveLength(2);

    pending[0]!(scanResult(0));
    await first;
    LibraryAPI.setRefresh(10, 20);
    expect(useLibraryStore.getState()).toMatchObject({ refreshing: true, refresh: { current: 10, total: 20 } });

    pending[1]!(scanResult(0));
    await second;
    expect(useLibraryStore.getState()).toMatchObject({ refreshing: false, refresh: { current: 0, total: 0 } });
  });
});

describe("reset", () => {
  it("stops playback, empties the library and the folders, then says so", async () => {
    config.current.library_folders = ["/music"];
    const order: string[] = [];
    const onStop = () => void order.push("stop");
    player.on("stop", onStop);
    fake.handle("plugin:database|reset", () => void order.push("reset"));
    await LibraryAPI.reset();
    player.off("stop", onStop);
    expect(order).toEqual(["stop", "reset"]);
    expect(config.current.library_folders).toEqual([]);
    expect(shown.map((t) => [t.type, t.title])).toEqual([["success", "Library was reset"]]);
  });

  it("cancels a choice still on its way: its source never reaches the element", async () => {
    window.__QUORVEL_STREAM_SERVER_URL = "http://127.0.0.1:4242";
    try {
      const audio = installFakeAudio(player.audio);
      await player.start(["a", "b", "c"].map((id) => makeTrack(id)), "a", { type: "library" });
      await settle();
      // b's header is being read, c waits for it.
      audio.hold = true;
      void player.next();
      void player.next();
      const sources: string[] = [];
      player.audio.addEventListener("loadstart", () => sources.push(player.audio.src));
      await LibraryAPI.reset();
      audio.takeIn();
      // Longer than quick choices wait for a pause.
      await new Promise((resolve) => setTimeout(resolve, 300));
      expect(sources).toEqual([]);
      expect(player.audio.src).toContain("track_id=b");
    } finally {
      delete window.__QUORVEL_STREAM_SERVER_URL;
    }
  });

  it("stops playback even when the reset fails, and keeps the folders", async () => {
    config.current.library_folders = ["/music"];
    let stopped = 0;
    const onStop = () => void stopped++;
    player.on("stop", onStop);
    fake.handle("plugin:database|reset", () => Promise.reject("database is locked"));
    await expect(LibraryAPI.reset()).resolves.toBeUndefined();
    player.off("stop", onStop);
    expect(stopped).toBe(1);
    expect(config.current.library_folders).toEqual(["/music"]);
    expect(shown.map((t) => [t.type, t.title])).toEqual([["danger", "database is locked"]]);
  });
});

describe("updateTrackMetadata", () => {
  const stored: Track = {
    id: "t1",
    path: "/music/a.mp3",
    title: "Old",
    album: "Album",
    album_artist: "Someone",
    artists: ["Someone"],
    genres: [],
    year: 2001,
    duration: 100,
    track_no: 1,
    track_of: 10,
    disk_no: null,
    disk_of: null,
    is_compilation: false,
  };

  it("sends the stored record with the given fields replaced", async () => {
    fake.handle("plugin:database|get_tracks", () => [stored]);
    fake.handle("plugin:database|update_track", (args) => args.track);
    await LibraryAPI.updateTrackMetadata("t1", { title: "New", genres: ["Rock"], year: null });
    expect(fake.callsOf("plugin:database|get_tracks")).toEqual([{ ids: ["t1"] }]);
    expect(fake.callsOf("plugin:database|update_track")).toEqual([
      { track: { ...stored, title: "New", genres: ["Rock"], year: null } },
    ]);
    expect(shown).toEqual([]);
  });

  it("reports an unknown id with its context in one danger toast", async () => {
    fake.handle("plugin:database|get_tracks", () => []);
    await LibraryAPI.updateTrackMetadata("missing", { title: "x" });
    expect(shown.map((t) => [t.type, t.title])).toEqual([
      ["danger", "Something wrong happened when updating the track: No track found while trying to update track metadata"],
    ]);
    expect(fake.callsOf("plugin:database|update_track")).toHaveLength(0);
  });
});

describe("store fields", () => {
  it("keeps the search as typed and stores null for a missing status", async () => {
    LibraryAPI.search("  Beyoncé ");
    LibraryAPI.setTracksStatus({ count: 1, duration: 2 });
    LibraryAPI.setTracksStatus(undefined);
    expect(useLibraryStore.getState()).toMatchObject({ search: "  Beyoncé ", tracksStatus: null });
  });
});
