import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { groupByInitial } from "../../components/SideNav";
import { isolate } from "../../lib/i18n";
import { LibraryAPI } from "../../lib/library";
import { player } from "../../lib/player";
import { makeTrack } from "../../lib/player.fake";
import { installFakeLibrary, type FakeLibrary } from "../../lib/playlists.fake";
import type { Playlist } from "../../lib/types";
import { settle, type FakeNative } from "../../test/fakeNative";
import { freshPage } from "../../test/freshPage";
import { recordToasts } from "../../test/records";
import { renderPage } from "../../test/renderPage";

let fake: FakeNative;
let library: FakeLibrary;
const shown = recordToasts();

const playlist = (id: string, name: string, tracks: string[] = []): Playlist => ({ id, name, tracks, import_path: null });
const tracks = ["a", "b", "c", "d"].map((id) => makeTrack(id, { title: `Song ${id}` }));

beforeEach(() => {
  fake = freshPage();
  vi.spyOn(Element.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(Element.prototype, "clientWidth", "get").mockReturnValue(800);
});

function serve(playlists: Playlist[]) {
  library = installFakeLibrary(fake, tracks, playlists);
}

interface NativeItem {
  text?: string;
  id?: string;
  item?: string;
  enabled?: boolean;
  items?: NativeItem[];
}

/** Answers the next native menus with the entry labelled `text` (submenus included); returns the last menu. */
function chooseFromMenu(text: string | null): { labels: string[]; items: NativeItem[] } {
  const menu = { labels: [] as string[], items: [] as NativeItem[] };
  let chosen: string | null = null;
  const find = (items: NativeItem[]): string | undefined =>
    items.map((item) => (item.text === text && item.id ? item.id : find(item.items ?? []))).find(Boolean);
  fake.handle("plugin:menu|new", (args) => {
    menu.items = (args.options as { items: NativeItem[] }).items;
    menu.labels = menu.items.map((item) => item.text ?? item.item ?? "");
    chosen = find(menu.items) ?? null;
    return [7, "menu"];
  });
  fake.handle("plugin:menu|popup", () => chosen);
  return menu;
}

/** Lays the rows out for the drag kit: 30 px high, under the 25 px header, in the order shown. */
function layOutRows() {
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const index = [...document.querySelectorAll("[data-track-id]")].indexOf(this);
    const top = index < 0 ? 0 : 25 + index * 30;
    return { x: 0, y: top, top, left: 0, width: 800, height: index < 0 ? 0 : 30, right: 800, bottom: top + 30, toJSON() {} } as DOMRect;
  });
}

const shownIds = () => [...document.querySelectorAll("[data-track-id]")].map((el) => el.getAttribute("data-track-id"));
const sideNav = () => screen.getByRole("navigation", { name: "Playlists" });
const sideNavLink = (name: string) => within(sideNav()).getByRole("link", { name });

describe("side navigation", () => {
  it.each([
    [["abba", "Élan", "Zoo", "90s", ""], [["A", ["abba"]], ["E", ["Élan"]], ["Z", ["Zoo"]], ["#", ["90s", ""]]]],
    [["b1", "ä", "b2", "ß"], [["B", ["b1", "b2"]], ["A", ["ä"]], ["S", ["ß"]]]],
  ])("groups %j by initial", (labels, expected) => {
    expect(groupByInitial(labels, (label) => label)).toEqual(expected);
  });

  it("lists the playlists under their initials, with the empty name under #", async () => {
    serve([playlist("p1", "abba"), playlist("p2", "Élan"), playlist("p3", "Zoo"), playlist("p4", "90s"), playlist("p5", "")]);
    await renderPage("/playlists");
    await waitFor(() => expect(sideNavLink("abba")).toBeTruthy());
    const groups = [...sideNav().querySelectorAll(":scope ul > li")].filter((li) => li.querySelector("ul"));
    const layout = groups.map((group) => [
      group.firstElementChild!.textContent,
      [...group.querySelectorAll("a")].map((a) => a.textContent),
    ]);
    // The native order is by name: "" and "90s" come first.
    expect(layout).toEqual([["#", ["", "90s"]], ["A", ["abba"]], ["E", ["Élan"]], ["Z", ["Zoo"]]]);
  });
});

describe("playlists view", () => {
  it("creates a playlist with the New Playlist button and opens it", async () => {
    serve([playlist("p1", "Mix")]);
    const { router } = await renderPage("/playlists");
    await waitFor(() => expect(router.state.location.pathname).toBe("/playlists/p1"));
    fireEvent.click(screen.getByRole("button", { name: "New Playlist" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/playlists/new-1"));
    expect(library.get("new-1")).toMatchObject({ name: "New playlist", tracks: [] });
    expect(shown.map((t) => [t.type, t.title])).toEqual([["success", `The playlist "${isolate("New playlist")}" was created`]]);
    await waitFor(() => expect(sideNavLink("New playlist")).toBeTruthy());
  });

  it("offers to create one when there is none", async () => {
    serve([]);
    const { router } = await renderPage("/playlists");
    await screen.findByText("You haven't created any playlist yet");
    fireEvent.click(screen.getByRole("button", { name: "create one now" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/playlists/new-1"));
  });

  it.each([
    ["Enter", (input: HTMLElement) => fireEvent.keyDown(input, { key: "Enter", code: "Enter" }), "Road"],
    ["Escape", (input: HTMLElement) => fireEvent.keyDown(input, { key: "Escape", code: "Escape" }), "Mix"],
    ["a click elsewhere", (input: HTMLElement) => fireEvent.blur(input), "Road"],
  ])("renames in place; %s leaves the field", async (_, leave, expected) => {
    serve([playlist("p1", "Mix")]);
    await renderPage("/playlists/p1");
    const menu = chooseFromMenu("Rename");
    fireEvent.contextMenu(await waitFor(() => sideNavLink("Mix")));
    const input = await screen.findByRole("textbox", { name: "Rename" });
    expect(menu.labels).toEqual(["Rename", "Delete", "Separator", "Duplicate", "Separator", "Export"]);
    expect(document.activeElement).toBe(input);
    expect((input as HTMLInputElement).value).toBe("Mix");
    fireEvent.change(input, { target: { value: "Road" } });
    leave(input);
    await waitFor(() => expect(sideNavLink(expected)).toBeTruthy());
    expect(screen.queryByRole("textbox", { name: "Rename" })).toBeNull();
    expect(library.get("p1").name).toBe(expected);
    expect(fake.callsOf("plugin:database|rename_playlist")).toHaveLength(expected === "Mix" ? 0 : 1);
  });

  it.each([
    ["flagged as composing", { isComposing: true }],
    ["with the key code of an input method (WebKit ends the composition first)", { keyCode: 229 }],
  ])("the Enter that confirms an input-method composition, %s, does not end renaming", async (_, composing) => {
    serve([playlist("p1", "Mix")]);
    await renderPage("/playlists/p1");
    chooseFromMenu("Rename");
    fireEvent.contextMenu(await waitFor(() => sideNavLink("Mix")));
    const input = await screen.findByRole("textbox", { name: "Rename" });
    fireEvent.compositionStart(input);
    fireEvent.change(input, { target: { value: "路上" } });
    fireEvent.keyDown(input, { key: "Enter", code: "Enter", ...composing });
    fireEvent.compositionEnd(input);
    await settle(5);
    expect(screen.getByRole("textbox", { name: "Rename" })).toBe(input);
    expect(fake.callsOf("plugin:database|rename_playlist")).toHaveLength(0);
    fireEvent.change(input, { target: { value: "路上 2" } });
    fireEvent.keyDown(input, { key: "Enter", code: "Enter" });
    await waitFor(() => expect(sideNavLink("路上 2")).toBeTruthy());
    expect(library.get("p1").name).toBe("路上 2");
  });

  it("duplicates a playlist as 'Copy of <name>' with the same entries", async () => {
    serve([playlist("p1", "Road", ["b", "a", "b"])]);
    await renderPage("/playlists/p1");
    chooseFromMenu("Duplicate");
    fireEvent.contextMenu(await waitFor(() => sideNavLink("Road")));
    await waitFor(() => expect(sideNavLink("Copy of Road")).toBeTruthy());
    expect(library.playlists.map((p) => [p.name, p.tracks])).toEqual([
      ["Road", ["b", "a", "b"]],
      ["Copy of Road", ["b", "a", "b"]],
    ]);
  });

  it("deleting the playlist the queue came from opens another one, without looping", async () => {
    serve([playlist("p1", "A", ["a"]), playlist("p2", "B", ["b"])]);
    await player.start([tracks[1]!], null, { type: "playlist", playlistID: "p2" });
    const { router } = await renderPage("/playlists");
    await waitFor(() => expect(router.state.location.pathname).toBe("/playlists/p2"));
    chooseFromMenu("Delete");
    fireEvent.contextMenu(sideNavLink("B"));
    await waitFor(() => expect(router.state.location.pathname).toBe("/playlists/p1"));
    expect(library.playlists.map((p) => p.id)).toEqual(["p1"]);
    await waitFor(() => expect(within(sideNav()).queryByRole("link", { name: "B" })).toBeNull());

    fireEvent.contextMenu(sideNavLink("A"));
    await screen.findByText("You haven't created any playlist yet");
    expect(router.state.location.pathname).toBe("/playlists");
  });

  it("exports through the native side", async () => {
    serve([playlist("p1", "Mix")]);
    await renderPage("/playlists/p1");
    chooseFromMenu("Export");
    fireEvent.contextMenu(await waitFor(() => sideNavLink("Mix")));
    await waitFor(() => expect(fake.callsOf("plugin:database|export_playlist")).toEqual([{ id: "p1" }]));
  });
});

describe("playlist view", () => {
  it("shows a repeated track once, in the playlist's order, whatever the sort", async () => {
    serve([playlist("p1", "Mix", ["c", "a", "c", "gone", "b"])]);
    await renderPage("/playlists/p1");
    await waitFor(() => expect(shownIds()).toEqual(["c", "a", "b"]));
    expect(screen.getAllByRole("button", { name: "Title" }).every((cell) => (cell as HTMLButtonElement).disabled)).toBe(true);
  });

  it.each([
    ["no entries", []],
    ["only removed tracks", ["gone", "gone too"]],
  ])("a playlist with %s is an empty playlist", async (_, entries) => {
    serve([playlist("p1", "Mix", entries)]);
    await renderPage("/playlists/p1");
    await screen.findByText("Empty playlist");
    expect(screen.getByRole("link", { name: "library view" }).getAttribute("href")).toBe("/library");
  });

  it("tells a search without results from an empty playlist", async () => {
    serve([playlist("p1", "Mix", ["a"])]);
    await renderPage("/playlists/p1");
    await waitFor(() => expect(shownIds()).toEqual(["a"]));
    act(() => LibraryAPI.search("zzz"));
    expect(screen.getByText("Your search returned no results")).toBeTruthy();
  });

  it("removes every entry of the selected tracks from the playlist", async () => {
    serve([playlist("p1", "Mix", ["a", "b", "a", "c"])]);
    await renderPage("/playlists/p1");
    await waitFor(() => expect(shownIds()).toEqual(["a", "b", "c"]));
    chooseFromMenu("Remove from playlist");
    const row = document.querySelector('[data-track-id="a"]')!;
    fireEvent.mouseDown(row, { button: 2 });
    fireEvent.contextMenu(row);
    await waitFor(() => expect(shownIds()).toEqual(["b", "c"]));
    expect(library.get("p1").tracks).toEqual(["b", "c"]);
  });

  it("a reorder moves the dragged track and keeps the entries the list does not show", async () => {
    // d is hidden by the search, "gone" is no longer in the library, a repeats.
    serve([playlist("p1", "Mix", ["a", "d", "b", "a", "gone", "c"])]);
    library.tracks = [...tracks.slice(0, 3), makeTrack("d", { title: "Interlude" })];
    layOutRows();
    act(() => LibraryAPI.search("song"));
    await renderPage("/playlists/p1");
    await waitFor(() => expect(shownIds()).toEqual(["a", "b", "c"]));

    const row = document.querySelector<HTMLElement>('[data-track-id="a"]')!;
    row.focus();
    fireEvent.keyDown(row, { code: "Space", key: " " });
    await settle();
    for (let step = 0; step < 2; step++) {
      fireEvent.keyDown(document, { code: "ArrowDown", key: "ArrowDown" });
      await settle();
    }
    fireEvent.keyDown(document, { code: "Space", key: " " });
    await waitFor(() => expect(fake.callsOf("plugin:database|set_playlist_tracks")).toHaveLength(1));
    // a went after c, with its repeat; the hidden and the removed entries stay.
    expect(library.get("p1").tracks).toEqual(["d", "b", "gone", "c", "a", "a"]);
    await waitFor(() => expect(shownIds()).toEqual(["b", "c", "a"]));
  });

  describe("a row lifted by the keyboard", () => {
    // A track outside the playlist plays meanwhile.
    let router: Awaited<ReturnType<typeof renderPage>>["router"];
    beforeEach(async () => {
      serve([playlist("p1", "Mix", ["a", "b", "c", "d"])]);
      layOutRows();
      ({ router } = await renderPage("/playlists/p1"));
      await waitFor(() => expect(shownIds()).toEqual(["a", "b", "c", "d"]));
      await act(() => player.start([makeTrack("x")], "x", { type: "library" }));
      player.audio.currentTime = 30;
    });
    const row = (id: string) => document.querySelector<HTMLElement>(`[data-track-id="${id}"]`)!;
    const selected = () => [...document.querySelectorAll('[aria-selected="true"]')].map((el) => el.getAttribute("data-track-id"));
    // Keys go where the browser sends them: to the focused row, bubbling up.
    const press = async (code: string, key = code) => {
      fireEvent.keyDown(document.activeElement ?? document.body, { code, key });
      await act(() => settle());
    };
    const pickRow = async (id: string) => {
      fireEvent.mouseDown(row(id), { button: 0 });
      fireEvent.mouseUp(row(id), { button: 0 });
      fireEvent.click(row(id), { button: 0 });
      row(id).focus();
      await press("Space", " ");
    };
    // What else hears the keys (the page's own key handlers listen on the document), and the pauses.
    const heard: string[] = [];
    let pauses = 0;
    beforeEach(() => {
      heard.length = 0;
      pauses = 0;
      const hear = (event: KeyboardEvent) => heard.push(event.key);
      const pause = () => pauses++;
      document.addEventListener("keydown", hear);
      player.audio.addEventListener("pause", pause);
      return () => {
        document.removeEventListener("keydown", hear);
        player.audio.removeEventListener("pause", pause);
      };
    });

    it("Space, the arrows and Space move the row and nothing else: the music plays on, the row stays selected", async () => {
      await pickRow("a");
      for (const code of ["ArrowDown", "ArrowRight", "ArrowDown"]) await press(code);
      await press("Space", " ");
      await waitFor(() => expect(library.get("p1").tracks).toEqual(["b", "c", "a", "d"]));
      await waitFor(() => expect(shownIds()).toEqual(["b", "c", "a", "d"]));
      const after = { pauses, paused: player.isPaused(), time: player.getCurrentTime(), selected: selected(), heard };
      expect(after).toEqual({ pauses: 0, paused: false, time: 30, selected: ["a"], heard: [] });
    });

    it("Escape puts the row back without any other action; then the keys are the page's again", async () => {
      await pickRow("b");
      await press("ArrowDown");
      await press("Escape");
      expect(heard).toEqual([]);
      expect(fake.callsOf("plugin:database|set_playlist_tracks")).toHaveLength(0);
      expect([pauses, player.isPaused(), selected()]).toEqual([0, false, ["b"]]);
      // Released: the arrows move the selection, Space (off the rows, where it would lift one) pauses.
      await press("ArrowDown");
      expect(selected()).toEqual(["c"]);
      screen.getByRole("listbox").focus();
      await press("Space", " ");
      await waitFor(() => expect(player.isPaused()).toBe(true));
    });

    it("a list that goes away with its row lifted gives the keys back", async () => {
      await pickRow("a");
      await act(() => router.navigate({ to: "/library" }));
      await waitFor(() => expect(screen.queryByRole("navigation", { name: "Playlists" })).toBeNull());
      await press("Space", " ");
      expect(player.isPaused()).toBe(true);
      expect(fake.callsOf("plugin:database|set_playlist_tracks")).toHaveLength(0);
    });
  });

  describe("a row's Add to playlist", () => {
    const openRowMenu = async (choice: string) => {
      const menu = chooseFromMenu(choice);
      const row = await waitFor(() => document.querySelector('[data-track-id="b"]')!);
      fireEvent.mouseDown(row, { button: 2 });
      fireEvent.contextMenu(row);
      return menu;
    };
    const submenu = (menu: { items: NativeItem[] }) =>
      menu.items.find((item) => item.text === "Add to playlist")!.items!.map((item) => [item.text ?? item.item, item.enabled]);

    it("offers the other playlists and appends the selection to the chosen one", async () => {
      serve([playlist("p1", "Mix", ["a", "b"]), playlist("p2", "Other", ["b"])]);
      await renderPage("/playlists/p1");
      const menu = await openRowMenu("Other");
      await waitFor(() => expect(library.get("p2").tracks).toEqual(["b", "b"]));
      expect(submenu(menu)).toEqual([["Create new playlist...", true], ["Separator", undefined], ["Other", true]]);
      await waitFor(() => expect(shown.map((t) => [t.type, t.title])).toEqual([["success", `1 track(s) were added to "${isolate("Other")}"`]]));
    });

    it("says so when no other playlist exists, and creates one with the selection", async () => {
      serve([playlist("p1", "Mix", ["a", "b"])]);
      await renderPage("/playlists/p1");
      const menu = await openRowMenu("Create new playlist...");
      await waitFor(() => expect(within(sideNav()).getByRole("link", { name: "New playlist" })).toBeTruthy());
      expect(submenu(menu)).toEqual([["Create new playlist...", true], ["Separator", undefined], ["No playlists", false]]);
      expect(library.get("new-1").tracks).toEqual(["b"]);
      expect(shown.map((t) => t.title)).toEqual([`The playlist "${isolate("New playlist")}" was created`]);
    });

    it("shows no success when the chosen playlist was deleted meanwhile", async () => {
      serve([playlist("p1", "Mix", ["a", "b"]), playlist("p2", "Other", [])]);
      await renderPage("/playlists/p1");
      library.playlists = library.playlists.filter((p) => p.id !== "p2");
      await openRowMenu("Other");
      await waitFor(() => expect(shown.map((t) => [t.type, t.title])).toEqual([["danger", "Playlist not found"]]));
      await settle();
      expect(shown).toHaveLength(1);
    });
  });
});
