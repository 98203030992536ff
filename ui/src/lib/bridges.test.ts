import { describe, expect, it } from "vitest";
import { AppBridge } from "./app";
import { ConfigBridge } from "./config";
import { getCover } from "./cover";
import { DatabaseBridge } from "./database";
import { logAndNotify } from "./notify";
import { toasts, type Toast } from "./toasts";
import { defaultConfig, installFakeConfig, installFakeNative, settle } from "../test/fakeNative";
import type { Track } from "./types";

const track = { id: "t1", duration: 10 } as Track;

function collectToasts(): Toast[] {
  const seen: Toast[] = [];
  toasts.subscribe((toast) => seen.push(toast));
  return seen;
}

describe("DatabaseBridge", () => {
  const table: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["getAllTracks", () => DatabaseBridge.getAllTracks(), "get_all_tracks", {}],
    ["getTracks", () => DatabaseBridge.getTracks(["b", "a"]), "get_tracks", { ids: ["b", "a"] }],
    ["updateTrack", () => DatabaseBridge.updateTrack(track), "update_track", { track }],
    ["removeTracks", () => DatabaseBridge.removeTracks(["a"]), "remove_tracks", { ids: ["a"] }],
    ["importTracks", () => DatabaseBridge.importTracks(["/m"]), "scan_library", { importPaths: ["/m"], refresh: false }],
    ["importTracks", () => DatabaseBridge.importTracks(["/m"], true), "scan_library", { importPaths: ["/m"], refresh: true }],
    ["getAllArtists", () => DatabaseBridge.getAllArtists(), "get_artists", {}],
    ["getArtistTracks", () => DatabaseBridge.getArtistTracks("X"), "get_artist_tracks", { artist: "X" }],
    ["hasCompilations", () => DatabaseBridge.hasCompilations(), "has_compilations", {}],
    ["getCompilationAlbums", () => DatabaseBridge.getCompilationAlbums(), "get_compilation_albums", {}],
    ["getAllPlaylists", () => DatabaseBridge.getAllPlaylists(), "get_all_playlists", {}],
    ["getPlaylist", () => DatabaseBridge.getPlaylist("p"), "get_playlist", { id: "p" }],
    ["createPlaylist", () => DatabaseBridge.createPlaylist("N", ["a"]), "create_playlist", { name: "N", ids: ["a"] }],
    ["renamePlaylist", () => DatabaseBridge.renamePlaylist("p", "N"), "rename_playlist", { id: "p", name: "N" }],
    ["setPlaylistTracks", () => DatabaseBridge.setPlaylistTracks("p", ["a", "a"]), "set_playlist_tracks", { id: "p", tracks: ["a", "a"] }],
    ["exportPlaylist", () => DatabaseBridge.exportPlaylist("p"), "export_playlist", { id: "p" }],
    ["deletePlaylist", () => DatabaseBridge.deletePlaylist("p"), "delete_playlist", { id: "p" }],
    ["reset", () => DatabaseBridge.reset(), "reset", {}],
  ];

  it.each(table)("%s sends its command with exactly its argument keys and logs its time", async (method, call, command, args) => {
    const fake = installFakeNative();
    fake.handle(`plugin:database|${command}`, () => "answer");
    await expect(call()).resolves.toBe("answer");
    expect(fake.calls[0]).toEqual({ key: `plugin:database|${command}`, args });
    await settle();
    expect(fake.logs(3)).toEqual([expect.stringMatching(new RegExp(`^\\[DatabaseBridge\\] ${method} \\(\\d+ms\\)$`))]);
  });

  it("passes a rejection through as the bare text and writes no timing line", async () => {
    const fake = installFakeNative();
    fake.handle("plugin:database|get_playlist", () => Promise.reject("Playlist not found"));
    await expect(DatabaseBridge.getPlaylist("x")).rejects.toBe("Playlist not found");
    await settle();
    expect(fake.logs()).toEqual([]);
  });
});

describe("ConfigBridge", () => {
  it("getInitial reads the injected record and fails without one", () => {
    delete window.__QUORVEL_INITIAL_CONFIG;
    expect(() => ConfigBridge.getInitial("language")).toThrow("Config has not been injected from the back-end");
    window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "fr" };
    expect(ConfigBridge.getInitial("language")).toBe("fr");
  });

  it("set sends the whole current record with one key changed; multiSet sends one command", async () => {
    const fake = installFakeNative();
    installFakeConfig(fake, { theme: "light" });
    await ConfigBridge.set("theme", "dark");
    expect(fake.callsOf("plugin:config|set_config")).toEqual([{ config: { ...defaultConfig, theme: "dark" } }]);
    await ConfigBridge.multiSet({ library_sort_by: "Title", library_sort_order: "Dsc" });
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(2);
    expect(fake.callsOf("plugin:config|set_config")[1]).toEqual({
      config: { ...defaultConfig, theme: "dark", library_sort_by: "Title", library_sort_order: "Dsc" },
    });
  });

  it("overlapping writes keep each other's change", async () => {
    const fake = installFakeNative();
    const store = installFakeConfig(fake);
    await Promise.all([
      ConfigBridge.set("theme", "dark"),
      ConfigBridge.multiSet({ audio_volume: 0.5 }),
      ConfigBridge.set("language", "ru"),
    ]);
    expect(store.current).toMatchObject({ theme: "dark", audio_volume: 0.5, language: "ru" });
  });

  it("a read started while a write is queued sees the written value", async () => {
    const fake = installFakeNative();
    installFakeConfig(fake, { library_sort_by: "Artist" });
    const written = ConfigBridge.multiSet({ library_sort_by: "Title" });
    // The configuration query's fetch, started by an invalidation just after the sort header's click.
    await expect(ConfigBridge.getAll()).resolves.toMatchObject({ library_sort_by: "Title" });
    await written;
  });

  it("a failed write is reported and resolves; a failed read rejects and writes nothing", async () => {
    const fake = installFakeNative();
    const seen = collectToasts();
    installFakeConfig(fake);
    fake.handle("plugin:config|set_config", () => Promise.reject("disk full"));
    await expect(ConfigBridge.set("theme", "dark")).resolves.toBeUndefined();
    expect(seen.map((toast) => [toast.type, toast.title])).toEqual([["danger", "disk full"]]);

    fake.handle("plugin:config|get_config", () => Promise.reject("An error occurred while manipulating the config: poisoned"));
    await expect(ConfigBridge.set("theme", "light")).rejects.toBe("An error occurred while manipulating the config: poisoned");
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(1);
    // The queue goes on after a failed read.
    installFakeConfig(fake);
    await expect(ConfigBridge.set("theme", "light")).resolves.toBeUndefined();
  });
});

describe("AppBridge", () => {
  const table: [string, () => Promise<void>, string, Record<string, unknown>][] = [
    ["showMenu", () => AppBridge.showMenu(), "plugin:app-menu|show", {}],
    ["hideMenu", () => AppBridge.hideMenu(), "plugin:app-menu|hide", {}],
    ["showWindow", () => AppBridge.showWindow(), "plugin:app-menu|show_window", {}],
    ["setDefaultView", () => AppBridge.setDefaultView("Artists"), "plugin:default-view|set", { defaultView: "Artists" }],
    ["toggleSleepBlocker(true)", () => AppBridge.toggleSleepBlocker(true), "plugin:sleepblocker|enable", {}],
    ["toggleSleepBlocker(false)", () => AppBridge.toggleSleepBlocker(false), "plugin:sleepblocker|disable", {}],
    ["toggleSleepBlocker('true')", () => AppBridge.toggleSleepBlocker("true"), "plugin:sleepblocker|disable", {}],
  ];
  it.each(table)("%s", async (_, call, key, args) => {
    const fake = installFakeNative();
    await call();
    expect(fake.calls).toEqual([{ key, args }]);
  });

  it("toggleWaylandCompat writes the configuration key", async () => {
    const fake = installFakeNative();
    const store = installFakeConfig(fake);
    await AppBridge.toggleWaylandCompat(true);
    expect(store.current.wayland_compat).toBe(true);
  });
});

describe("getCover", () => {
  it.each([
    [null, null],
    ["data:image/png;base64,AAA", "data:image/png;base64,AAA"],
    ["/music/a b/cover.jpg", "asset://localhost/%2Fmusic%2Fa%20b%2Fcover.jpg"],
  ])("answer %j gives %j", async (answer, expected) => {
    const fake = installFakeNative();
    fake.handle("plugin:cover|get_cover", () => answer);
    await expect(getCover("/music/a b/1.mp3")).resolves.toBe(expected);
    expect(fake.callsOf("plugin:cover|get_cover")).toEqual([{ path: "/music/a b/1.mp3" }]);
  });
});

describe("logAndNotify", () => {
  it.each([
    ["a text with a context", ["Playlist not found", "Could not open"], 5, "Could not open: Playlist not found", true],
    ["an error object", [new Error("boom")], 5, "boom", true],
    ["silent", ["quiet", undefined, false, true], 5, "quiet", false],
    ["warn", ["careful", null, true], 4, "careful", true],
  ] as const)("%s", async (_, args, level, message, toasted) => {
    const fake = installFakeNative();
    const seen = collectToasts();
    logAndNotify(...(args as unknown as Parameters<typeof logAndNotify>));
    await settle();
    expect(fake.callsOf("plugin:log|log")).toEqual([{ level, message }]);
    expect(seen.map((toast) => [toast.type, toast.title])).toEqual(toasted ? [["danger", message]] : []);
  });
});
