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

  describe("a reorderable list", () => {
    // Lays the rows out as a browser does: each row drawn where its transform
    // puts it (under the 25 px header), the computed transform as a matrix.
    const rowTop = (element: Element) => {
      const moved = /translateY\((-?[\d.]+)px\)/.exec((element as HTMLElement).style.transform);
      return moved ? Number(moved[1]) : null;
    };
    beforeEach(() => {
      vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
        const y = this.hasAttribute("data-track-id") ? rowTop(this) : null;
        const [top, height] = y === null ? [0, this.getAttribute("role") === "listbox" ? 600 : 0] : [25 + y, 30];
        return { x: 0, y: top, top, left: 0, width: 800, height, right: 800, bottom: top + height, toJSON() {} } as DOMRect;
      });
      const computed = window.getComputedStyle.bind(window);
      vi.spyOn(window, "getComputedStyle").mockImplementation((element, pseudo) => {
        const style = computed(element, pseudo);
        const y = element.hasAttribute("data-track-id") ? rowTop(element) : null;
        if (y === null) return style;
        const drawn: Record<string, string> = { transform: `matrix(1, 0, 0, 1, 0, ${y})`, transformOrigin: "400px 15px" };
        return new Proxy(style, {
          get: (target, key) => {
            if (typeof key === "string" && key in drawn) return drawn[key];
            const value = Reflect.get(target, key, target) as unknown;
            return typeof value === "function" ? value.bind(target) : value;
          },
        });
      });
    });
    const centre = (index: number) => 25 + index * 30 + 15;

    it.each([
      [
        // WebKit sends no "pointerdown" for a press while it counts an earlier
        // button as held (after any native context menu): only mouse events.
        "a mouse drag with no pointer events moves the row onto the one it is dropped on",
        async () => {
          fireEvent.mouseDown(row("e"), { button: 0, buttons: 1, clientX: 100, clientY: centre(4) });
          for (let y = centre(4) - 6; y >= centre(1); y -= 6) {
            fireEvent.mouseMove(document, { buttons: 1, clientX: 100, clientY: y });
            await act(() => settle(1));
          }
          fireEvent.mouseUp(document, { button: 0, clientX: 100, clientY: centre(1) });
        },
        ["a", "e", "b", "c", "d"],
      ],
      [
        "Space, two steps down and Space move the focused row two places down",
        async () => {
          row("a").focus();
          fireEvent.keyDown(row("a"), { code: "Space", key: " " });
          await act(() => settle());
          for (let step = 0; step < 2; step++) {
            fireEvent.keyDown(document, { code: "ArrowDown", key: "ArrowDown" });
            await act(() => settle());
          }
          fireEvent.keyDown(document, { code: "Space", key: " " });
        },
        ["b", "c", "a", "d", "e"],
      ],
    ])("%s", async (_, drag, order) => {
      const onReorder = vi.fn();
      await show({ reorderable: true, onReorder });
      await drag();
      await waitFor(() => expect(onReorder).toHaveBeenCalledTimes(1));
      expect((onReorder.mock.calls[0]![0] as Track[]).map((t) => t.id)).toEqual(order);
    });
  });

  it("remembers the scroll offset per view", async () => {
    await show();
    const box = screen.getByRole("listbox");
    box.scrollTop = 600;
    fireEvent.scroll(box);
    await waitFor(() => expect(window.sessionStorage.getItem("scroll-/library")).toBe("600"), { timeout: 2000 });
  });
});
