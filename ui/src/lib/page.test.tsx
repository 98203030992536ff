// Start-up, page data and themes against the fake native side.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { RouterContextProvider } from "@tanstack/react-router";
import { useLibraryStore, initialLibraryState } from "../stores/library";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../test/fakeNative";
import { renderPage } from "../test/renderPage";
import { summarise, useInvalidateCallback } from "./invalidate";
import { LibraryAPI } from "./library";
import { configQuery } from "./queries";
import { player } from "./player";
import { makeTrack } from "./player.fake";
import { resetInitForTests, SettingsAPI } from "./settings";
import { applyThemeToUI, applyUIMainColorToUI, themes } from "./themes";
import { toasts, type Toast } from "./toasts";
import type { Track } from "./types";

const track = (id: string, duration = 60) => ({ id, duration }) as Track;
const rootStyle = (name: string) => document.documentElement.style.getPropertyValue(name);

let fake: FakeNative;

beforeEach(() => {
  fake = installFakeNative();
  installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig };
  fake.handle("plugin:database|get_all_playlists", () => []);
  fake.handle("plugin:database|get_all_tracks", () => []);
  resetInitForTests();
  player.stop();
  useLibraryStore.setState({ ...initialLibraryState });
});

describe("init", () => {
  it("applies the window's theme and the default accent before showing the window, once", async () => {
    fake.handle("plugin:window|theme", () => null);
    fake.handle("plugin:app-menu|show_window", () => {
      // The first frame the user sees is already themed.
      expect(rootStyle("--background")).toBe(themes.light!.variables["--background"]);
      expect(rootStyle("--main-color")).toBe("#459ce7");
      return null;
    });
    const onReady = () => Promise.resolve();
    await SettingsAPI.init(onReady);
    await SettingsAPI.init(onReady);
    expect(fake.callsOf("plugin:app-menu|show_window")).toHaveLength(1);
    expect(fake.callsOf("plugin:window|theme")).toEqual([{ label: "main" }]);
    await settle();
    expect(fake.logs(3)).toContain("UI is ready!");
  });

  it("still shows the window when reading the theme fails, and reports the failure", async () => {
    fake.handle("plugin:window|theme", () => Promise.reject("no window"));
    await expect(SettingsAPI.init(() => Promise.resolve())).rejects.toBe("no window");
    expect(fake.callsOf("plugin:app-menu|show_window")).toHaveLength(1);
    expect(rootStyle("--text")).toBe(themes.light!.variables["--text"]);
  });

  it.each([
    [null, 0],
    [[], 0],
    [[track("a"), track("b"), track("c")], 3],
  ])("a start-up queue of %j starts %i file(s) with the origin file_associations", async (queue, started) => {
    window.__QUORVEL_INITIAL_QUEUE = queue;
    await SettingsAPI.init(() => Promise.resolve());
    await settle();
    const logged = fake.logs(3).filter((line) => line.startsWith("Starting queue"));
    if (started) {
      expect(logged).toEqual([`Starting queue from file associations (${started} tracks)`]);
      expect(player.getState()).toMatchObject({ queueCursor: 0, queueOrigin: { type: "file_associations" } });
    } else {
      expect(logged).toEqual([]);
      expect(player.getState().queueOrigin).toBeNull();
    }
  });

  it("starts the rescan without waiting for it and invalidates when it ends", async () => {
    window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, library_autorefresh: true };
    let finish: (value: unknown) => void = () => {};
    fake.handle("plugin:database|scan_library", () => new Promise((resolve) => (finish = resolve)));
    let readyCalls = 0;
    await SettingsAPI.init(async () => void readyCalls++);
    expect(readyCalls).toBe(1);
    expect(useLibraryStore.getState().refreshing).toBe(true);
    await waitFor(() => expect(fake.callsOf("plugin:database|scan_library")).toHaveLength(1));
    finish({ track_count: 0, track_failures: 0, playlist_count: 0, playlist_failures: 0 });
    await settle();
    expect(readyCalls).toBe(2);
    expect(useLibraryStore.getState()).toMatchObject({ refreshing: false, refresh: { current: 0, total: 0 } });
  });
});

describe("themes", () => {
  it("dark sets its variables; an unknown name warns and falls back to light", async () => {
    const seen: Toast[] = [];
    const stop = toasts.subscribe((toast) => seen.push(toast));
    applyThemeToUI("dark");
    expect(rootStyle("--background")).toBe("hsl(216, 0%, 9.5%)");
    expect(rootStyle("--color-scheme")).toBe("dark");
    applyThemeToUI("sepia");
    expect(rootStyle("--background")).toBe("hsl(0, 0%, 100%)");
    expect(seen.map((toast) => [toast.type, toast.title])).toEqual([["danger", 'Unknown theme "sepia", defaulting to "light"']]);
    applyUIMainColorToUI("#ff0000");
    expect(rootStyle("--main-color")).toBe("#ff0000");
    stop();
  });

  it.each([
    ["__system", null],
    ["light", "light"],
    ["dark", "dark"],
  ])("setTheme %s stores it and sets the window theme to %j", async (value, windowValue) => {
    const store = installFakeConfig(fake);
    fake.handle("plugin:window|theme", () => "dark");
    await SettingsAPI.setTheme(value);
    expect(store.current.theme).toBe(value);
    expect(fake.callsOf("plugin:window|set_theme")).toEqual([{ label: "main", value: windowValue }]);
    expect(rootStyle("--color-scheme")).toBe("dark");
  });

  it("setLanguage stores nothing when the catalogue is missing", async () => {
    const store = installFakeConfig(fake);
    await expect(SettingsAPI.setLanguage("xx")).rejects.toThrow();
    await SettingsAPI.setLanguage("ja");
    expect(store.current.language).toBe("ja");
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(1);
  });
});

describe("page data", () => {
  it("the configuration query starts from the record injected at load and fetches only after an invalidation", async () => {
    const queryClient = new QueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
    );
    const { result } = renderHook(() => useQuery(configQuery), { wrapper });
    expect(result.current.data).toMatchObject({ language: "ru" });
    await settle();
    expect(fake.callsOf("plugin:config|get_config")).toEqual([]);
    await act(() => queryClient.invalidateQueries({ queryKey: configQuery.queryKey }));
    expect(fake.callsOf("plugin:config|get_config")).toHaveLength(1);
  });

  it("the configuration last read stays in the cache however long no view shows it", async () => {
    installFakeConfig(fake, { library_sort_by: "Title", library_sort_order: "Dsc" });
    const queryClient = new QueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
    );
    const first = renderHook(() => useQuery(configQuery), { wrapper });
    await act(() => queryClient.invalidateQueries({ queryKey: configQuery.queryKey }));
    await waitFor(() => expect(first.result.current.data).toMatchObject({ library_sort_by: "Title", library_sort_order: "Dsc" }));
    // A view without the configuration (the About page, an empty playlists section) stays open for an hour.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      first.unmount();
      vi.advanceTimersByTime(60 * 60 * 1000);
      const second = renderHook(() => useQuery(configQuery), { wrapper });
      expect(second.result.current.data).toMatchObject({ library_sort_by: "Title", library_sort_order: "Dsc" });
    } finally {
      vi.useRealTimers();
    }
  });

  it("an invalidation re-fetches the track list only while a view uses it", async () => {
    const { router } = await renderPage("/settings/library");
    await waitFor(() => expect(router.state.location.pathname).toBe("/settings/library"));
    await settle();
    // init's own invalidation has run: no view showed the track list.
    expect(fake.callsOf("plugin:database|get_all_tracks")).toEqual([]);
    await router.navigate({ to: "/library" });
    await waitFor(() => expect(fake.callsOf("plugin:database|get_all_tracks").length).toBeGreaterThan(0));
  });

  it("a start on the library view reads the track list once; a later invalidation reads it again", async () => {
    fake.handle("plugin:database|get_all_tracks", () => [track("a", 3600)]);
    const { router, queryClient } = await renderPage("/library");
    await waitFor(() => expect(router.state.location.pathname).toBe("/library"));
    const status = await screen.findByLabelText("Library status");
    await waitFor(() => expect(status.textContent).toBe("1 track, 01:00:00"));
    await waitFor(() => expect(fake.logs(3)).toContain("UI is ready!"));
    await settle(20);
    expect(fake.callsOf("plugin:database|get_all_tracks")).toHaveLength(1);

    fake.handle("plugin:database|get_all_tracks", () => [track("a", 3600), track("b", 60)]);
    const { result } = renderHook(() => useInvalidateCallback(async () => {}), {
      wrapper: ({ children }: { children: ReactNode }) => (
        <QueryClientProvider client={queryClient}>
          <RouterContextProvider router={router}>{children}</RouterContextProvider>
        </QueryClientProvider>
      ),
    });
    await act(() => result.current());
    await waitFor(() => expect(status.textContent).toBe("2 tracks, 01:01:00"));
    expect(fake.callsOf("plugin:database|get_all_tracks")).toHaveLength(2);
  });

  it("a long first read of the track list holds back neither the layout nor the window, and is made once", async () => {
    // The native side answers library reads one at a time, in the order they came.
    let queue: Promise<unknown> = Promise.resolve();
    const oneAtATime = (answer: () => unknown) => () => (queue = queue.then(answer));
    let release: () => void = () => {};
    const tracksRead = new Promise<void>((resolve) => (release = resolve));
    fake.handle(
      "plugin:database|get_all_tracks",
      oneAtATime(async () => {
        await tracksRead;
        return [track("a", 3600)];
      }),
    );
    fake.handle("plugin:database|get_all_playlists", oneAtATime(() => []));
    const page = renderPage("/library");
    await waitFor(() => expect(fake.logs(3)).toContain("UI is ready!"));
    expect(fake.callsOf("plugin:app-menu|show_window")).toHaveLength(1);
    // init's own invalidation has run while the track list was being read.
    await settle(20);
    release();
    await page;
    const status = await screen.findByLabelText("Library status");
    await waitFor(() => expect(status.textContent).toBe("1 track, 01:00:00"));
    await settle(20);
    expect(fake.callsOf("plugin:database|get_all_tracks")).toHaveLength(1);
  });

  it("with start-up refresh on, the tracks the start-up scan stored appear in the library view", async () => {
    window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "en", library_autorefresh: true };
    installFakeConfig(fake, { library_folders: ["/music"], library_autorefresh: true });
    let stored: Track[] = [];
    fake.handle("plugin:database|get_all_tracks", () => stored);
    let finish = () => {};
    fake.handle(
      "plugin:database|scan_library",
      () =>
        new Promise((resolve) => {
          finish = () => {
            stored = [track("a", 60), track("b", 60)];
            resolve({ track_count: 2, track_failures: 0, playlist_count: 0, playlist_failures: 0 });
          };
        }),
    );
    const { router } = await renderPage("/library");
    await waitFor(() => expect(router.state.location.pathname).toBe("/library"));
    await screen.findByText("Your library is being scanned");
    // The library view read the (still empty) list while the scan ran.
    await waitFor(() => expect(fake.callsOf("plugin:database|get_all_tracks").length).toBeGreaterThan(0));
    await waitFor(() => expect(fake.logs(3)).toContain("UI is ready!"));
    await waitFor(() => expect(fake.callsOf("plugin:database|scan_library")).toHaveLength(1));
    await settle(20);
    act(() => finish());
    const status = await screen.findByLabelText("Library status");
    await waitFor(() => expect(status.textContent).toBe("2 tracks, 02:00"));
    expect(screen.queryByText("There is no music in your library")).toBeNull();
  });

  it("summarises tracks and album groups for the footer", () => {
    const groups = [2, 0, 5].map((n, g) => ({
      label: `g${g}`,
      genres: [],
      duration: 0,
      year: null,
      tracks: Array.from({ length: n }, (_, i) => track(`${g}-${i}`, 10)),
    }));
    expect(summarise(groups)).toEqual({ count: 7, duration: 70 });
    expect(summarise([])).toEqual({ count: 0, duration: 0 });
  });

  it("the footer shows the scan progress and then the list summary", async () => {
    fake.handle("plugin:database|get_all_tracks", () => [track("a", 3600), track("b", 125)]);
    const { router } = await renderPage("/library");
    await waitFor(() => expect(router.state.location.pathname).toBe("/library"));
    const status = await screen.findByLabelText("Library status");
    await settle(20);
    await waitFor(() => expect(status.textContent).toBe("2 tracks, 01:02:05"));
    act(() => useLibraryStore.setState({ refreshing: true }));
    expect(status.textContent).toBe("scanning tracks...");
    act(() => fake.emit("LibraryScanProgress", { current: 1, total: 3 }));
    await waitFor(() => expect(status.textContent).toBe("1 / 3"));
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("33");
    act(() => LibraryAPI.setRefresh(2, 3));
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("67");
  });

  it("files handed over by a later launch start playing in argument order; an empty list is ignored", async () => {
    const { router } = await renderPage("/library");
    await waitFor(() => expect(router.state.location.pathname).toBe("/library"));
    await settle(20);
    act(() => fake.emit("PlaybackStart", []));
    await settle(5);
    expect(player.getState().queue).toEqual([]);
    act(() => fake.emit("PlaybackStart", [makeTrack("b"), makeTrack("a")]));
    await waitFor(() => expect(player.getState().queue.map((t) => t.id)).toEqual(["b", "a"]));
    expect(player.getState().queueCursor).toBe(0);
    expect(player.getQueueOrigin()).toEqual({ type: "library" });
  });

  it("an action run through the invalidation callback reports its failure and still invalidates", async () => {
    const seen: Toast[] = [];
    const stop = toasts.subscribe((toast) => seen.push(toast));
    const { router, queryClient } = await renderPage("/library");
    await waitFor(() => expect(router.state.location.pathname).toBe("/library"));
    await settle();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={queryClient}>
        <RouterContextProvider router={router}>{children}</RouterContextProvider>
      </QueryClientProvider>
    );
    const { result } = renderHook(() => useInvalidateCallback(() => Promise.reject("Playlist not found")), { wrapper });
    const before = fake.callsOf("plugin:database|get_all_playlists").length;
    await act(() => result.current());
    expect(seen.map((toast) => [toast.type, toast.title])).toContainEqual(["danger", "Playlist not found"]);
    expect(fake.callsOf("plugin:database|get_all_playlists").length).toBeGreaterThan(before);
    stop();
  });
});
