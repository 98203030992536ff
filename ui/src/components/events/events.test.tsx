// Keys, native events and the player's events, on the whole page against the fake native side.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { player, type QueueOrigin } from "../../lib/player";
import { installFakeAudio, makeTrack, type FakeAudioControls } from "../../lib/player.fake";
import { resetInitForTests } from "../../lib/settings";
import { toasts, type Toast } from "../../lib/toasts";
import type { Config } from "../../lib/types";
import { useLibraryStore, initialLibraryState } from "../../stores/library";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { renderPage } from "../../test/renderPage";
import { FOLDER_DIALOG_TITLE } from "./importFolders";

const [a, b] = [makeTrack("a", { artists: ["Ann", "Bo"], album: "First" }), makeTrack("b")];
const library: QueueOrigin = { type: "library" };

let fake: FakeNative;
let stored: { current: Config };
let audio: FakeAudioControls;
let seen: Toast[];
let stopToasts: () => void;

beforeEach(() => {
  fake = installFakeNative();
  stored = installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig };
  fake.handle("plugin:database|get_all_playlists", () => []);
  fake.handle("plugin:database|get_all_tracks", () => []);
  fake.handle("plugin:database|scan_library", () => ({ track_count: 0, track_failures: 0, playlist_count: 0, playlist_failures: 0 }));
  fake.handle("plugin:app-menu|show", () => void (stored.current.menu_bar_visible = true));
  fake.handle("plugin:app-menu|hide", () => void (stored.current.menu_bar_visible = false));
  resetInitForTests();
  audio = installFakeAudio(player.audio);
  player.stop();
  useLibraryStore.setState({ ...initialLibraryState });
  seen = [];
  stopToasts = toasts.subscribe((toast) => seen.push(toast));
});
afterEach(() => stopToasts());

/** The page on `path`, its start-up done, with the calls so far forgotten. */
async function page(path = "/library") {
  const view = await renderPage(path);
  await waitFor(() => expect(view.router.state.location.pathname).toBe(path));
  await settle(20);
  fake.calls.length = 0;
  return view;
}

const keys = () => fake.calls.map((call) => call.key).filter((key) => key !== "plugin:log|log");

describe("global keys", () => {
  it("Space in the search box types a blank and does not toggle playback", async () => {
    await page();
    await act(() => player.start([a], null, library));
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("Search library"), "x y");
    expect(useLibraryStore.getState().search).toBe("x y");
    expect(player.isPaused()).toBe(false);
  });

  it.each([
    ["Space", { key: " " }],
    ["Ctrl+Space", { key: " ", ctrlKey: true }],
  ])("%s elsewhere toggles playback and suppresses the default", async (_, init) => {
    await page();
    await act(() => player.start([a], null, library));
    expect(fireEvent.keyDown(document.body, init)).toBe(false);
    expect(player.isPaused()).toBe(true);
    fireEvent.keyDown(document.body, init);
    await waitFor(() => expect(player.isPaused()).toBe(false));
  });

  it.each([
    ["ArrowLeft", 14, 4],
    ["ArrowRight", 4, 14],
  ])("%s at %d s asks for %d s", async (key, at, expected) => {
    await page();
    await act(() => player.start([makeTrack("long", { duration: 100 })], null, library));
    player.setCurrentTime(at);
    expect(fireEvent.keyDown(document.body, { key, shiftKey: true })).toBe(false);
    expect(player.getCurrentTime()).toBe(expected);
  });

  const alt = (type: "keyDown" | "keyUp", init: Record<string, unknown> = {}) =>
    fireEvent[type](document.body, { key: "Alt", code: "AltLeft", altKey: type === "keyDown", ...init });

  it("a lone Alt press and release shows or hides the menu bar by the freshly read setting", async () => {
    await page();
    alt("keyDown");
    await settle(5);
    expect(keys()).toEqual([]); // nothing until the release: Alt may start a combination
    alt("keyUp");
    await waitFor(() => expect(stored.current.menu_bar_visible).toBe(true));
    // A held key is one press: its repeats do not toggle again.
    alt("keyDown");
    alt("keyDown", { repeat: true });
    alt("keyDown", { repeat: true });
    alt("keyUp");
    await waitFor(() => expect(stored.current.menu_bar_visible).toBe(false));
    await settle(10);
    expect(keys()).toEqual(["plugin:config|get_config", "plugin:app-menu|show", "plugin:config|get_config", "plugin:app-menu|hide"]);
  });

  it.each([
    ["Alt+Tab", () => (alt("keyDown"), fireEvent.keyDown(document.body, { key: "Tab", altKey: true }), alt("keyUp"))],
    ["Alt+F", () => (alt("keyDown"), fireEvent.keyDown(document.body, { key: "f", altKey: true }), alt("keyUp"))],
    ["Ctrl+Alt", () => (fireEvent.keyDown(document.body, { key: "Control", ctrlKey: true }), alt("keyDown", { ctrlKey: true }), alt("keyUp"))],
    ["Alt while the window loses the focus (the window switcher)", () => (alt("keyDown"), fireEvent.blur(window), alt("keyUp"))],
    ["Alt with a click", () => (alt("keyDown"), fireEvent.pointerDown(document.body), alt("keyUp"))],
    // After a native context menu WebKit sends the press without "pointerdown".
    ["Alt with a click that comes only as a mouse press", () => (alt("keyDown"), fireEvent.mouseDown(document.body), alt("keyUp"))],
    ["a release without its press", () => alt("keyUp")],
  ])("%s leaves the menu bar alone", async (_, keysPressed) => {
    await page();
    keysPressed();
    await settle(10);
    expect(keys()).toEqual([]);
    expect(stored.current.menu_bar_visible).toBe(false);
  });

  it("a failing menu-bar switch shows no toast", async () => {
    fake.handle("plugin:app-menu|show", () => Promise.reject("no menu"));
    await page();
    alt("keyDown");
    alt("keyUp");
    await waitFor(() => expect(fake.logs(4)).toContain("Failed to toggle the menu bar: no menu"));
    expect(seen).toEqual([]);
  });
});

describe("navigation shortcuts and menu events", () => {
  it.each([
    ["Ctrl+l", { key: "l", ctrlKey: true }, "/library"],
    ["Ctrl+p", { key: "p", ctrlKey: true }, "/playlists"],
    ["Ctrl+,", { key: ",", ctrlKey: true }, "/settings/library"],
    ["Ctrl+Shift+L", { key: "L", ctrlKey: true, shiftKey: true }, "/settings/ui"],
    ["l without Ctrl", { key: "l" }, "/settings/ui"],
  ])("%s from the interface settings ends on %s", async (_, init, expected) => {
    const { router } = await page("/settings/ui");
    fireEvent.keyDown(document.body, init);
    await settle(10);
    expect(router.state.location.pathname).toBe(expected);
  });

  it("on macOS the page leaves the navigation shortcuts to the native menu", async () => {
    window.__QUORVEL_PLATFORM = "macos";
    const { router } = await page("/settings/ui");
    fireEvent.keyDown(document.body, { key: "l", metaKey: true });
    await settle(10);
    expect(router.state.location.pathname).toBe("/settings/ui");
  });

  it("JumpToPlayingTrack with nothing queued stays; with a queue it opens the queue's view", async () => {
    const { router } = await page("/settings/ui");
    act(() => fake.emit("JumpToPlayingTrack", null));
    await settle(10);
    expect(router.state.location.pathname).toBe("/settings/ui");
    await act(() => player.start([a, b], null, library));
    act(() => fake.emit("JumpToPlayingTrack", null));
    await waitFor(() => expect(router.state.location.pathname).toBe("/library"));
    expect(router.state.location.search).toMatchObject({ jump_to_playing_track: true });
  });

  it("Ctrl+O asks for one folder; cancelling adds and scans nothing", async () => {
    fake.handle("plugin:dialog|open", () => null);
    await page();
    expect(fireEvent.keyDown(document.body, { key: "o", ctrlKey: true })).toBe(false);
    await settle(10);
    expect(fake.callsOf("plugin:dialog|open")).toEqual([{ directory: true, multiple: false, title: FOLDER_DIALOG_TITLE }]);
    expect(keys()).toEqual(["plugin:dialog|open"]);
  });

  // Add, then scan, then the page data: the scan must see the new folder and the views the new tracks.
  const ROAD = [
    "plugin:config|get_config",
    "plugin:config|set_config",
    "plugin:config|get_config",
    "plugin:database|scan_library",
  ];

  it("Ctrl+O with a chosen folder adds it, scans, then reloads the page data", async () => {
    fake.handle("plugin:dialog|open", () => "/music");
    await page();
    fireEvent.keyDown(document.body, { key: "o", ctrlKey: true });
    await waitFor(() => expect(keys()).toContain("plugin:database|get_all_tracks"));
    expect(keys().slice(1, 5)).toEqual(ROAD);
    expect(fake.callsOf("plugin:database|scan_library")).toEqual([{ importPaths: ["/music"], refresh: false }]);
  });

  it.each([
    ["a new folder", ["/jazz"], ["/jazz", "/music"]],
    ["a folder inside a stored one", ["/music/rock"], ["/music"]],
  ])("AddLibraryFolders with %s: merged, scanned, reloaded", async (_, folders, expected) => {
    stored.current.library_folders = ["/music"];
    await page();
    act(() => fake.emit("AddLibraryFolders", folders));
    await waitFor(() => expect(keys()).toContain("plugin:database|get_all_tracks"));
    expect(keys().slice(0, 4)).toEqual(ROAD);
    expect(stored.current.library_folders).toEqual(expected);
  });

  it.each([[[]], [null]])("AddLibraryFolders with %j does nothing", async (payload) => {
    await page();
    act(() => fake.emit("AddLibraryFolders", payload));
    await settle(10);
    expect(keys()).toEqual([]);
  });
});

describe("player events", () => {
  function failWith(code: number) {
    Object.defineProperty(player.audio, "error", { configurable: true, get: () => ({ code }) });
    player.audio.dispatchEvent(new Event("error"));
  }
  afterEach(() => {
    delete (player.audio as unknown as Record<string, unknown>).error;
  });

  it.each([
    [1, "warning", "The video playback was aborted."],
    [2, "danger", "An unknown error occurred."],
    [3, "danger", "The audio playback was aborted due to a corruption problem."],
    [4, "danger", "The track file could not be found. It may be due to a file move or an unmounted partition."],
  ])("a media error of code %d stops playback and shows a %s toast", async (code, type, title) => {
    await page();
    await act(() => player.start([a, b], null, library));
    act(() => failWith(code));
    expect(player.getState()).toMatchObject({ queue: [], queueCursor: null, isPaused: true });
    expect(seen.map((toast) => [toast.type, toast.title])).toEqual([[type, title]]);
    // The log says which file could not be played.
    expect(fake.callsOf("plugin:log|log")).toContainEqual({ level: 5, message: `Cannot play "${a.path}": media error ${code}` });
  });

  it.each([
    ["a play request replaced by a newer load (AbortError)", "AbortError", null, []],
    [
      "a file the element cannot play",
      "NotSupportedError",
      4,
      [["danger", "The track file could not be found. It may be due to a file move or an unmounted partition."]],
    ],
  ])("%s shows only the messages a user needs", async (_, refusal, code, expected) => {
    await page();
    audio.refuse = new DOMException("play() refused", refusal);
    if (code !== null) Object.defineProperty(player.audio, "error", { configurable: true, get: () => ({ code }) });
    // Every road that plays reports through the same player: start, play/pause, next.
    await act(() => player.start([a, b], null, library));
    if (code !== null) act(() => void player.audio.dispatchEvent(new Event("error")));
    else {
      await act(() => player.playPause());
      await act(() => player.next().catch(() => {}));
    }
    await settle(5);
    expect(seen.map((toast) => [toast.type, toast.title])).toEqual(expected);
    audio.refuse = null;
  });

  describe("notifications", () => {
    const shown: { title: string; options: NotificationOptions }[] = [];
    beforeEach(() => {
      shown.length = 0;
      vi.stubGlobal(
        "Notification",
        class {
          constructor(title: string, options: NotificationOptions) {
            shown.push({ title, options });
          }
        },
      );
    });
    afterEach(() => vi.unstubAllGlobals());

    type Answer = boolean | "fails";
    const answer = (value: Answer) => () => (value === "fails" ? Promise.reject(`window query failed`) : value);

    async function playWith(notifications: boolean, minimized: Answer, focused: Answer, cover: string | null = null) {
      stored.current.notifications = notifications;
      fake.handle("plugin:window|is_minimized", answer(minimized));
      fake.handle("plugin:window|is_focused", answer(focused));
      fake.handle("plugin:cover|get_cover", () => cover);
      await page();
      await act(() => player.start([a, b], null, library));
      await settle(10);
    }

    it("minimised and unfocused: one silent notification with title, artists and album, and the cover", async () => {
      await playWith(true, true, false, "data:image/png;base64,AAAA");
      expect(shown).toEqual([
        { title: "Title a", options: { body: "Ann, Bo\nFirst", silent: true, icon: "data:image/png;base64,AAAA" } },
      ]);
      expect(fake.callsOf("plugin:window|is_minimized")).toEqual([{ label: "main" }]);
      // Every resume again.
      act(() => player.pause());
      await act(() => player.play());
      await settle(10);
      expect(shown).toHaveLength(2);
    });

    it("a track without a cover is notified without an icon", async () => {
      await playWith(true, true, false, null);
      expect(shown[0]!.options).not.toHaveProperty("icon");
    });

    it.each([
      ["focused", true, true, true, 0],
      ["visible", true, false, false, 0],
      ["switched off (the queries still run)", false, true, false, 0],
      ["the focus query failing", true, true, "fails", 1],
      ["the minimised query failing", true, "fails", false, 0],
    ] as const)("%s: %d notifications", async (_, notifications, minimized, focused, count) => {
      await playWith(notifications, minimized, focused);
      expect(shown).toHaveLength(count);
      expect(fake.callsOf("plugin:window|is_minimized")).toHaveLength(1);
      expect(fake.callsOf("plugin:window|is_focused")).toHaveLength(1);
      const failed = minimized === "fails" || focused === "fails";
      expect(seen.map((toast) => [toast.type, toast.title])).toEqual(failed ? [["danger", "window query failed"]] : []);
    });
  });

  describe("following the playing track", () => {
    it.each([
      ["on and unfocused, at the end of the queue", true, false, library, "/library"],
      ["on and focused", true, true, library, "/settings/ui"],
      ["off", false, false, library, "/settings/ui"],
      ["for files from the command line", true, false, { type: "file_associations" }, "/settings/ui"],
    ] as const)("%s: the page ends on %s", async (_, follow, focused, origin, expected) => {
      stored.current.audio_follow_playing_track = follow;
      fake.handle("plugin:window|is_focused", () => focused);
      const { router } = await page("/settings/ui");
      await act(() => player.start([a], null, origin));
      act(() => audio.end());
      await settle(20);
      expect(player.getState().queue).toEqual([]);
      expect(router.state.location.pathname).toBe(expected);
      if (expected === "/library") expect(router.state.location.search).toMatchObject({ jump_to_playing_track: true });
    });
  });
});
