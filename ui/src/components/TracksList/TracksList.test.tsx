import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { QueryClient } from "@tanstack/react-query";
import { createMemoryHistory, createRootRoute, createRouter } from "@tanstack/react-router";
import { loadCatalogue } from "../../lib/i18n";
import { player } from "../../lib/player";
import { installFakeAudio, makeTrack } from "../../lib/player.fake";
import type { Track, TracksGroup } from "../../lib/types";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { renderRouter } from "../../test/renderPage";
import { TracksList, type TracksListProps } from "./TracksList";

const track = (id: string, extra: Partial<Track> = {}): Track =>
  makeTrack(id, { album: "Album", album_artist: "Band", artists: ["Singer"], genres: ["Rock"], year: 2001, duration: 65, ...extra });
const list = ["a", "b", "c", "d", "e"].map((id) => track(id));

let fake: FakeNative;

async function show(props: Partial<TracksListProps> = {}, path = "/library") {
  await loadCatalogue("en");
  const full = { layout: "default", data: list, tracksDensity: "normal", queueOrigin: { type: "library" }, playlists: [], ...props } as TracksListProps;
  const rootRoute = createRootRoute({ component: () => <TracksList {...full} /> });
  const router = createRouter({ routeTree: rootRoute, history: createMemoryHistory({ initialEntries: [path] }) });
  const queryClient = new QueryClient();
  renderRouter(router, queryClient);
  await router.load();
  await screen.findByRole("listbox", { name: "Track list" });
  return { router, queryClient };
}

const row = (id: string) => document.querySelector(`[data-track-id="${id}"]`) as HTMLElement;
const selected = () => [...document.querySelectorAll('[aria-selected="true"]')].map((el) => el.getAttribute("data-track-id"));

beforeEach(() => {
  fake = installFakeNative();
  installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "en" };
  installFakeAudio(player.audio);
  player.stop();
  window.sessionStorage.clear();
  // The virtualiser sizes its window from the scrolling element.
  vi.spyOn(Element.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(Element.prototype, "clientWidth", "get").mockReturnValue(800);
});

describe("track list", () => {
  it("double-click starts the shown list at the row, with the view's origin", async () => {
    await show({ queueOrigin: { type: "playlist", playlistID: "p1" } });
    fireEvent.doubleClick(row("c"));
    await waitFor(() => expect(player.getTrack()?.id).toBe("c"));
    expect(player.getQueue().map((t) => t.id)).toEqual(["a", "b", "c", "d", "e"]);
    expect(player.getQueueOrigin()).toEqual({ type: "playlist", playlistID: "p1" });
    await waitFor(() => expect(row("c").getAttribute("data-is-playing")).toBe("true"));
  });

  it("clicks and keys select rows; Enter plays from the first selected", async () => {
    await show();
    fireEvent.mouseDown(row("b"), { button: 0 });
    fireEvent.click(row("b"), { button: 0 });
    fireEvent.mouseDown(row("d"), { button: 0, shiftKey: true });
    fireEvent.click(row("d"), { button: 0, shiftKey: true });
    expect(selected()).toEqual(["b", "c", "d"]);
    fireEvent.keyDown(row("d"), { key: "ArrowDown" });
    expect(selected()).toEqual(["e"]);
    fireEvent.keyDown(row("e"), { key: "a", ctrlKey: true });
    expect(selected()).toHaveLength(5);
    fireEvent.keyDown(row("e"), { key: "Enter" });
    await waitFor(() => expect(player.getTrack()?.id).toBe("a"));
  });

  it("a right-click on an unselected row selects it alone and the menu counts one track", async () => {
    await show();
    let menu: { text?: string }[] = [];
    fake.handle("plugin:menu|new", (args) => {
      menu = (args.options as { items: { text?: string }[] }).items;
      return [1, "m"];
    });
    fake.handle("plugin:menu|popup", () => null);
    fireEvent.mouseDown(row("a"), { button: 0 });
    fireEvent.mouseDown(row("c"), { button: 2 });
    fireEvent.contextMenu(row("c"));
    await settle();
    expect(selected()).toEqual(["c"]);
    expect(menu[0]?.text).toBe("1 track selected");
    expect(menu.filter((item) => item.text?.startsWith("Search for"))).toHaveLength(2);
  });

  it("the menu's Add to queue appends the selection in click order", async () => {
    await show();
    fake.handle("plugin:menu|new", () => [1, "m"]);
    fake.handle("plugin:menu|popup", () => "track-menu-0");
    fake.handle("plugin:database|get_tracks", ({ ids }) => (ids as string[]).map((id) => list.find((t) => t.id === id)));
    await act(() => player.start([track("x")], "x", { type: "library" }));
    fireEvent.mouseDown(row("d"), { button: 0, ctrlKey: true });
    fireEvent.mouseDown(row("b"), { button: 0, ctrlKey: true });
    fireEvent.contextMenu(row("b"));
    await waitFor(() => expect(player.getQueue().map((t) => t.id)).toEqual(["x", "d", "b"]));
  });

  it("a grouped list shows every group's rows and the album aside", async () => {
    const groups: TracksGroup[] = [
      { label: "First", genres: ["Rock"], duration: 130, year: 1999, tracks: [track("a"), track("b")] },
      { label: "Empty", genres: [], duration: 0, year: null, tracks: [] },
      { label: "Second", genres: [], duration: 65, year: null, tracks: [track("c")] },
    ];
    await show({ layout: "grouped", data: groups });
    expect(document.querySelectorAll("[data-track-group]")).toHaveLength(2);
    expect(screen.getByText("1999 - Rock")).toBeTruthy();
    expect(screen.getByText(/2 tracks/)).toBeTruthy();
    fireEvent.mouseDown(row("b"), { button: 0 });
    fireEvent.keyDown(row("b"), { key: "ArrowDown" });
    expect(selected()).toEqual(["c"]);
  });

  it("a jump request selects the playing track and leaves the location", async () => {
    await act(() => player.start([track("z"), list[3]!], "d", { type: "library" }));
    const { router } = await show({}, "/library?jump_to_playing_track=true");
    await waitFor(() => expect(selected()).toEqual(["d"]));
    await waitFor(() => expect(router.state.location.search).not.toHaveProperty("jump_to_playing_track"));
  });

  it("a new order or row height places the rows again at once, each row keeping its element", async () => {
    let change: (next: Partial<TracksListProps>) => void = () => {};
    function Changing() {
      const [props, setProps] = useState<TracksListProps>({ layout: "default", data: list, tracksDensity: "normal", queueOrigin: { type: "library" }, playlists: [] });
      change = (next) => setProps((previous) => ({ ...previous, ...next }) as TracksListProps);
      return <TracksList {...props} />;
    }
    await loadCatalogue("en");
    const router = createRouter({ routeTree: createRootRoute({ component: Changing }), history: createMemoryHistory({ initialEntries: ["/library"] }) });
    renderRouter(router, new QueryClient());
    await router.load();
    await waitFor(() => expect(row("c")).toBeTruthy());
    const placed = (id: string) => row(id).style.transform;
    expect(placed("c")).toBe("translateY(60px)");
    const element = row("c");
    act(() => change({ data: [...list].reverse() }));
    expect(placed("c")).toBe("translateY(60px)");
    expect(placed("a")).toBe("translateY(120px)");
    expect(row("c")).toBe(element);
    act(() => change({ tracksDensity: "compact" }));
    expect([placed("a"), row("a").style.height]).toEqual(["translateY(96px)", "24px"]);
    act(() => change({ data: list.slice(0, 2) }));
    expect(document.querySelectorAll("[data-track-id]")).toHaveLength(2);
  });

  it("remembers the scroll offset per view", async () => {
    await show();
    const box = screen.getByRole("listbox");
    box.scrollTop = 600;
    fireEvent.scroll(box);
    await waitFor(() => expect(window.sessionStorage.getItem("scroll-/library")).toBe("600"), { timeout: 2000 });
  });
});
