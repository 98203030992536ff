import { beforeEach, describe, expect, it } from "vitest";
import { installFakeNative, settle, type FakeNative } from "../test/fakeNative";
import { recordToasts } from "../test/records";
import { isolate, loadCatalogue } from "./i18n";
import { makeTrack } from "./player.fake";
import { installFakeLibrary, type FakeLibrary } from "./playlists.fake";
import { PlaylistsAPI, reorderEntries } from "./playlists";
import type { Playlist } from "./types";

let fake: FakeNative;
let library: FakeLibrary;
const shown = recordToasts();

const playlist = (id: string, name: string, tracks: string[]): Playlist => ({ id, name, tracks, import_path: null });

beforeEach(async () => {
  await loadCatalogue("en");
  fake = installFakeNative();
  library = installFakeLibrary(fake, [], [playlist("p", "Mix", ["a", "b", "c", "b", "gone"])]);
});

const toastsShown = () => shown.map((toast) => [toast.type, toast.title]);

describe("PlaylistsAPI", () => {
  it.each([
    // The name is isolated in the sentence, so a right-to-left one keeps its place.
    { silent: false, toasts: [["success", `The playlist "${isolate("Road trip")}" was created`]] },
    { silent: true, toasts: [] },
  ])("create (silent=$silent) stores the ids and returns the record", async ({ silent, toasts: expected }) => {
    const created = await PlaylistsAPI.create("Road trip", ["b", "a", "b"], silent);
    expect(created).toMatchObject({ name: "Road trip", tracks: ["b", "a", "b"], import_path: null });
    expect(fake.callsOf("plugin:database|create_playlist")).toEqual([{ name: "Road trip", ids: ["b", "a", "b"] }]);
    expect(toastsShown()).toEqual(expected);
  });

  it.each([
    ["addTracks of a, b to [b]", ["b"], () => PlaylistsAPI.addTracks("p", ["a", "b"]), ["b", "a", "b"]],
    ["removeTracks of b from a, b, c, b", ["a", "b", "c", "b"], () => PlaylistsAPI.removeTracks("p", ["b", "x"]), ["a", "c"]],
    ["reorderTracks stores exactly the given list", ["a", "b"], () => PlaylistsAPI.reorderTracks("p", [makeTrack("b"), makeTrack("a"), makeTrack("b")]), ["b", "a", "b"]],
  ])("%s", async (_, before, action, expected) => {
    library.get("p").tracks = before;
    await action();
    expect(library.get("p").tracks).toEqual(expected);
    expect(shown).toEqual([]);
  });

  it("addTracks tells its caller it succeeded", async () => {
    await expect(PlaylistsAPI.addTracks("p", ["z"])).resolves.toBe(true);
  });

  it("duplicate copies the stored entries exactly under 'Copy of <name>', without a toast", async () => {
    await PlaylistsAPI.duplicate("p");
    expect(library.playlists.map((p) => [p.name, p.tracks])).toEqual([
      ["Mix", ["a", "b", "c", "b", "gone"]],
      ["Copy of Mix", ["a", "b", "c", "b", "gone"]],
    ]);
    expect(library.playlists[1]!.id).not.toBe("p");
    expect(shown).toEqual([]);
  });

  it("rename and remove act at once", async () => {
    await PlaylistsAPI.rename("p", "");
    expect(library.get("p").name).toBe("");
    await PlaylistsAPI.remove("p");
    expect(library.playlists).toEqual([]);
  });

  it.each([
    ["create", () => PlaylistsAPI.create("X"), null, "create_playlist"],
    ["addTracks", () => PlaylistsAPI.addTracks("deleted", ["a"]), false, "get_playlist"],
    ["removeTracks", () => PlaylistsAPI.removeTracks("deleted", ["a"]), undefined, "get_playlist"],
    ["duplicate", () => PlaylistsAPI.duplicate("deleted"), undefined, "get_playlist"],
    ["rename", () => PlaylistsAPI.rename("deleted", "Y"), undefined, "rename_playlist"],
    ["reorderTracks", () => PlaylistsAPI.reorderTracks("deleted", []), undefined, "set_playlist_tracks"],
    ["remove", () => PlaylistsAPI.remove("p"), undefined, "delete_playlist"],
  ])("a failing %s shows a danger toast and resolves to %s", async (_, action, result, failing) => {
    fake.handle(`plugin:database|${failing}`, () => Promise.reject("Playlist not found"));
    await expect(action()).resolves.toBe(result);
    expect(toastsShown()).toEqual([["danger", "Playlist not found"]]);
    expect(fake.logs().some((line) => line.includes("Playlist not found"))).toBe(true);
  });

  it("writes nothing when the read of addTracks fails", async () => {
    await PlaylistsAPI.addTracks("deleted", ["a"]);
    expect(fake.callsOf("plugin:database|set_playlist_tracks")).toEqual([]);
  });

  it("queues overlapping changes of one playlist, so none is lost", async () => {
    library.get("p").tracks = [];
    const reads: ((value: unknown) => void)[] = [];
    const realGet = (id: string) => structuredClone(library.get(id));
    fake.handle("plugin:database|get_playlist", (args) => new Promise((resolve) => reads.push(() => resolve(realGet(args.id as string)))));
    const first = PlaylistsAPI.addTracks("p", ["a"]);
    const second = PlaylistsAPI.addTracks("p", ["b"]);
    await settle();
    expect(reads).toHaveLength(1); // the second waits for the first to finish
    reads[0]!(undefined);
    await first;
    await settle();
    reads[1]!(undefined);
    await second;
    expect(library.get("p").tracks).toEqual(["a", "b"]);
  });
});

describe("moveTracks keeps the entries the list does not show", () => {
  it.each([
    // [stored, shown before, shown after, stored after]
    ["down, plain", ["a", "b", "c"], ["a", "b", "c"], ["b", "c", "a"], ["b", "c", "a"]],
    ["up, plain", ["a", "b", "c"], ["a", "b", "c"], ["c", "a", "b"], ["c", "a", "b"]],
    ["hidden by the search stay put", ["a", "h1", "b", "h2", "c"], ["a", "b", "c"], ["b", "c", "a"], ["h1", "b", "h2", "c", "a"]],
    ["removed tracks stay put", ["gone", "a", "b", "gone"], ["a", "b"], ["b", "a"], ["gone", "b", "a", "gone"]],
    ["a later repeat stays where it is when moving up", ["a", "b", "c", "b"], ["a", "b", "c"], ["c", "a", "b"], ["c", "a", "b", "b"]],
    ["repeats in front move along when moving down", ["m", "x", "m", "a", "y"], ["m", "x", "a", "y"], ["x", "a", "m", "y"], ["x", "a", "m", "m", "y"]],
    ["a neighbour swap", ["m", "a", "m"], ["m", "a"], ["a", "m"], ["a", "m", "m"]],
    ["nothing moved", ["a", "b"], ["a", "b"], ["a", "b"], ["a", "b"]],
  ])("%s", (_, stored, before, after, expected) => {
    expect(reorderEntries(stored, before, after)).toEqual(expected);
    // Every entry is still there.
    expect([...reorderEntries(stored, before, after)].sort()).toEqual([...stored].sort());
  });

  it("reads the playlist fresh and writes the merged list", async () => {
    library.get("p").tracks = ["a", "hidden", "b", "c", "gone"];
    const t = (id: string) => makeTrack(id);
    await PlaylistsAPI.moveTracks("p", [t("a"), t("b"), t("c")], [t("b"), t("c"), t("a")]);
    expect(library.get("p").tracks).toEqual(["hidden", "b", "c", "a", "gone"]);
  });
});
