import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, screen, waitFor, within } from "@testing-library/react";
import { loadCatalogue } from "../../lib/i18n";
import { LibraryAPI } from "../../lib/library";
import { makeTrack } from "../../lib/player.fake";
import type { Track, TracksGroup } from "../../lib/types";
import { type FakeNative } from "../../test/fakeNative";
import { freshPage } from "../../test/freshPage";
import { renderPage } from "../../test/renderPage";

let fake: FakeNative;
let scrolled: string[];

const album = (label: string, tracks: Track[]): TracksGroup => ({
  label,
  genres: ["Rock"],
  year: 1999,
  duration: tracks.reduce((sum, track) => sum + track.duration, 0),
  tracks,
});

// Ten tracks of 60 s; two of them mention "ballad".
const first = album(
  "First",
  Array.from({ length: 10 }, (_, i) => makeTrack(`f${i}`, { title: i === 2 || i === 7 ? `Ballad ${i}` : `Song ${i}`, duration: 60 })),
);
const second = album("Second & Co", [makeTrack("s0", { title: "Intro", artists: ["Ann", "Bob"] })]);
const third = album("Third", [makeTrack("t0", { title: "Outro" })]);

function serve({ artists = ["AC/DC", "Zed"], compilations = true, albums = [first, second, third] } = {}) {
  fake.handle("plugin:database|get_artists", () => artists);
  fake.handle("plugin:database|has_compilations", () => compilations);
  fake.handle("plugin:database|get_artist_tracks", () => albums);
  fake.handle("plugin:database|get_compilation_albums", () => albums);
  fake.handle("plugin:database|get_all_playlists", () => []);
}

beforeEach(() => {
  fake = freshPage();
  scrolled = [];
  Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
    const group = this.getAttribute("data-track-group");
    if (group !== null) scrolled.push(group);
  });
});

const blocks = () => [...document.querySelectorAll("[data-track-group]")];
const nav = () => screen.getByRole("navigation", { name: "Artists" });

describe("artists section", () => {
  it("lists the artists and the compilations; an artist's albums in blocks", async () => {
    serve();
    const { router } = await renderPage("/artists");
    await waitFor(() => expect(router.state.location.pathname).toBe("/artists/AC%2FDC"));
    await waitFor(() => expect(blocks()).toHaveLength(3));
    // A name with a slash travels in one path segment and arrives whole.
    expect(new Set(fake.callsOf("plugin:database|get_artist_tracks").map((args) => args.artist))).toEqual(new Set(["AC/DC"]));
    const links = within(nav()).getAllByRole("link").map((link) => link.textContent);
    expect(links).toEqual(["AC/DC", "Zed", "Compilations"]);
    expect(within(nav()).getByText("///")).toBeTruthy();
    expect(within(nav()).getByRole("link", { name: "AC/DC" }).getAttribute("data-status")).toBe("active");
    // An artist's rows show no artists after the title.
    expect(screen.getByText("Intro").parentElement!.textContent).not.toContain("Ann");
  });

  it("a search keeps the matching rows of an album, its whole duration, and drops albums without a match", async () => {
    serve();
    await renderPage("/artists/Zed");
    await waitFor(() => expect(blocks()).toHaveLength(3));
    act(() => LibraryAPI.search("ballad"));
    await waitFor(() => expect(blocks().map((block) => block.getAttribute("data-track-group"))).toEqual(["First"]));
    const block = blocks()[0] as HTMLElement;
    expect(within(block).getAllByRole("option").map((row) => row.getAttribute("data-track-id"))).toEqual(["f2", "f7"]);
    expect(block.textContent).toContain("2 tracks, 10:00");
    expect(screen.getByLabelText("Library status").textContent).toContain("2 tracks");

    act(() => LibraryAPI.search("nothing like it"));
    await screen.findByText("Your search returned no results");
  });

  it("scrolls the focused album to the top, and again when it changes", async () => {
    serve();
    const { router } = await renderPage("/artists/presets/compilations?focused_album=%22Second%20%26%20Co%22");
    await waitFor(() => expect(scrolled).toEqual([encodeURIComponent("Second & Co")]));
    expect(Element.prototype.scrollIntoView).toHaveBeenCalledWith(expect.objectContaining({ block: "start" }));
    // Compilation rows carry their artists after the title.
    expect(screen.getByText("Intro").parentElement!.textContent).toContain("— Ann, Bob");

    await act(() => router.navigate({ to: "/artists/presets/compilations", search: { focused_album: "Third" } }));
    await waitFor(() => expect(scrolled).toEqual([encodeURIComponent("Second & Co"), "Third"]));
    await act(() => router.navigate({ to: "/artists/presets/compilations", search: { focused_album: "Not here" } }));
    expect(scrolled).toHaveLength(2);
  });

  it("with neither artists nor compilations shows the empty library under an empty side navigation", async () => {
    serve({ artists: [], compilations: false, albums: [] });
    const { router } = await renderPage("/artists");
    await screen.findByText("There is no music in your library");
    expect(router.state.location.pathname).toBe("/artists");
    expect(within(nav()).queryAllByRole("link")).toEqual([]);
    expect(screen.getByRole("heading", { name: "Artists" })).toBeTruthy();
  });

  it("the album artist with the empty name has a label, listed under #, and a page of its own", async () => {
    serve({ artists: ["", "Zed"], compilations: false });
    const { router } = await renderPage("/artists/Zed");
    await waitFor(() => expect(blocks()).toHaveLength(3));
    const links = within(nav()).getAllByRole("link");
    expect(links.map((link) => link.textContent)).toEqual(["Unknown artist", "Zed"]);
    expect(within(nav()).getAllByText(/^[#Z]$/).map((heading) => heading.textContent)).toEqual(["#", "Z"]);
    await act(async () => links[0]!.click());
    await waitFor(() => expect(router.state.location.pathname).toBe("/artists/presets/unnamed"));
    await waitFor(() => expect(links[0]!.getAttribute("data-status")).toBe("active"));
    expect(fake.callsOf("plugin:database|get_artist_tracks").at(-1)).toEqual({ artist: "" });
    expect(blocks()).toHaveLength(3);
    // In the language of the page, and again when it changes.
    await act(() => loadCatalogue("ja"));
    expect(links[0]!.textContent).toBe("不明なアーティスト");
  });

  it("an artist without albums shows the empty library notice", async () => {
    serve({ albums: [] });
    await renderPage("/artists/Gone");
    await screen.findByText("There is no music in your library");
  });
});
