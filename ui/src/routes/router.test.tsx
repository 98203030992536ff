import { beforeEach, describe, expect, it } from "vitest";
import { screen, waitFor, within } from "@testing-library/react";
import { player } from "../lib/player";
import { resetInitForTests } from "../lib/settings";
import type { Playlist, Track } from "../lib/types";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../test/fakeNative";
import { renderPage } from "../test/renderPage";
import { navigateToQueueOrigin } from "./navigation";
import { validateAlbumSearch, validateRootSearch } from "./router";

const playlist = (id: string, name: string): Playlist => ({ id, name, tracks: [], import_path: null });
// One track to start a queue with, so that the queue's origin is recorded.
const queued: Track[] = [
  { id: "q", path: "/q.mp3", title: "Q", album: "", album_artist: "", artists: [], genres: [], year: null, duration: 1,
    track_no: null, track_of: null, disk_no: null, disk_of: null, is_compilation: false },
];

let fake: FakeNative;

interface LibraryData {
  playlists?: readonly Playlist[];
  artists?: readonly string[];
  compilations?: boolean;
  tracks?: readonly Track[];
}

function library({ playlists = [], artists = [], compilations = false, tracks = [] }: LibraryData = {}) {
  fake.handle("plugin:database|get_all_playlists", () => playlists);
  fake.handle("plugin:database|get_playlist", ({ id }) => {
    const found = playlists.find((p) => p.id === id);
    return found ?? Promise.reject("Playlist not found");
  });
  fake.handle("plugin:database|get_tracks", ({ ids }) => tracks.filter((t) => (ids as string[]).includes(t.id)));
  fake.handle("plugin:database|get_artists", () => artists);
  fake.handle("plugin:database|has_compilations", () => compilations);
  fake.handle("plugin:database|get_artist_tracks", () => []);
  fake.handle("plugin:database|get_compilation_albums", () => []);
  fake.handle("plugin:database|get_all_tracks", () => tracks);
}

beforeEach(() => {
  fake = installFakeNative();
  installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig };
  resetInitForTests();
  player.stop();
});

describe("routes", () => {
  it.each([
    ["/settings", {}, "/settings/library"],
    ["/playlists", { playlists: [playlist("a", "A"), playlist("b", "B")] }, "/playlists/a"],
    ["/playlists", { playlists: [] }, "/playlists"],
    ["/playlists/gone", { playlists: [playlist("a", "A")] }, "/playlists/a"],
    ["/playlists/gone", { playlists: [] }, "/playlists"],
    ["/artists", { artists: ["Y", "Z"] }, "/artists/Y"],
    ["/artists", { compilations: true }, "/artists/presets/compilations"],
    ["/artists", {}, "/artists"],
    ["/artists/Z", { artists: ["Y", "Z"] }, "/artists/Z"],
  ] as const)("entering %s with %j ends on %s", async (path, data, expected) => {
    library(data);
    const { router } = await renderPage(path);
    await waitFor(() => expect(router.state.location.pathname).toBe(expected));
  });

  it("prefers the playlist or artist the queue came from", async () => {
    library({ playlists: [playlist("a", "A"), playlist("b", "B")], artists: ["Y", "Z"] });
    await player.start(queued, null, { type: "playlist", playlistID: "b" });
    const { router } = await renderPage("/playlists");
    await waitFor(() => expect(router.state.location.pathname).toBe("/playlists/b"));
    await player.start(queued, null, { type: "artist", artistID: "Z" });
    await router.navigate({ to: "/artists" });
    await waitFor(() => expect(router.state.location.pathname).toBe("/artists/Z"));
  });

  it.each([
    ["the first artist's name is empty", null],
    ["the queue came from the artist with the empty name", { type: "artist", artistID: "" } as const],
  ])("entering /artists when %s opens that artist's page after one redirect", async (_, origin) => {
    library({ artists: ["", "Y"] });
    if (origin) await player.start(queued, null, origin);
    const { router } = await renderPage("/artists");
    await waitFor(() => expect(router.state.location.pathname).toBe("/artists/presets/unnamed"));
    await settle(10);
    expect(router.state.location.pathname).toBe("/artists/presets/unnamed");
    expect(fake.callsOf("plugin:database|get_artist_tracks")).toContainEqual({ artist: "" });
  });

  it("stops after one redirect when the queue's playlist was deleted", async () => {
    library({ playlists: [playlist("a", "A")] });
    await player.start(queued, null, { type: "playlist", playlistID: "deleted" });
    const { router } = await renderPage("/playlists");
    await waitFor(() => expect(router.state.location.pathname).toBe("/playlists/a"));
    expect(fake.callsOf("plugin:database|get_playlist")).not.toContainEqual({ id: "deleted" });
  });

  it("the settings link is active on every settings page", async () => {
    library();
    const { router } = await renderPage("/settings/about");
    await waitFor(() => expect(router.state.location.pathname).toBe("/settings/about"));
    const link = await screen.findByRole("link", { name: "Settings" });
    expect(link.className).toMatch(/navLinkActive/);
    // The settings pages have a "Library" link of their own: look in the main navigation.
    const main = screen.getByRole("navigation", { name: "Main navigation" });
    expect(within(main).getByRole("link", { name: "Library" }).className).not.toMatch(/navLinkActive/);
  });

  it("an unknown track shows the root error view in place of the whole layout", async () => {
    library();
    await renderPage("/tracks/nope");
    expect(await screen.findByText("Something wrong happened: Track not found")).toBeTruthy();
    expect(screen.queryByRole("banner")).toBeNull();
    await settle();
    expect(fake.logs(5)).toContain("Track not found");
  });

  it("a failing library read shows its display text in the root error view", async () => {
    library();
    fake.handle("plugin:database|get_artists", () => Promise.reject("database is locked"));
    await renderPage("/artists");
    expect(await screen.findByText("Something wrong happened: database is locked")).toBeTruthy();
  });

  it("an unknown path shows the not-found view between header and footer", async () => {
    library();
    await renderPage("/nothing-here");
    expect(await screen.findByText("View not found (/nothing-here). How did you get here?")).toBeTruthy();
    expect(screen.getByRole("banner")).toBeTruthy();
    expect(screen.getByRole("main").textContent).toContain("View not found");
    expect(screen.getByRole("contentinfo")).toBeTruthy();
  });
});

describe("search parameters", () => {
  it.each([
    [{ jump_to_playing_track: true }, { jump_to_playing_track: true }],
    [{ jump_to_playing_track: "yes" }, { jump_to_playing_track: true }],
    [{ jump_to_playing_track: false }, {}],
    [{ jump_to_playing_track: "" }, {}],
    [{}, {}],
  ])("root search %j gives %j", (raw, expected) => {
    expect(validateRootSearch(raw)).toEqual(expected);
  });

  it.each([
    [{ focused_album: "Abbey Road" }, { focused_album: "Abbey Road" }],
    [{ focused_album: 1999 }, { focused_album: "1999" }],
    [{ focused_album: "" }, {}],
    [{}, {}],
  ])("album search %j gives %j", (raw, expected) => {
    expect(validateAlbumSearch(raw)).toEqual(expected);
  });
});

describe("navigateToQueueOrigin", () => {
  it.each([
    [{ type: "library" }, "/library"],
    [{ type: "playlist", playlistID: "a" }, "/playlists/a"],
    [{ type: "artist", artistID: "Y" }, "/artists/Y"],
    [{ type: "compilations" }, "/artists/presets/compilations"],
    [{ type: "file_associations" }, "/settings/library"],
    [null, "/settings/library"],
  ] as const)("origin %j opens %s", async (origin, expected) => {
    library({ playlists: [playlist("a", "A")], artists: ["Y"] });
    const { router } = await renderPage("/settings/library");
    navigateToQueueOrigin(origin, router.navigate);
    await waitFor(() => expect(router.state.location.pathname).toBe(expected));
    if (origin && origin.type !== "file_associations") {
      expect(router.state.location.search).toMatchObject({ jump_to_playing_track: true });
    }
  });
});
