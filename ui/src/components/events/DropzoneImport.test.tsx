// Folders dropped on the window, against the fake native side.
import { beforeEach, describe, expect, it } from "vitest";
import { act, screen } from "@testing-library/react";
import { SHELL_EVENTS } from "../../lib/native";
import { installFakeConfig, settle, type FakeNative } from "../../test/fakeNative";
import { freshPage } from "../../test/freshPage";
import { recordToasts } from "../../test/records";
import { renderPage } from "../../test/renderPage";

let fake: FakeNative;
let config: ReturnType<typeof installFakeConfig>;
const recorded = recordToasts();
const shown = () => recorded.map((toast) => `${toast.type}: ${toast.title}`);

// What lstat answers for each path of the fake file system; other paths fail.
const files: Record<string, { isDirectory: boolean; isSymlink: boolean }> = {
  "/music/rock": { isDirectory: true, isSymlink: false },
  "/music/jazz": { isDirectory: true, isSymlink: false },
  "/music/song.mp3": { isDirectory: false, isSymlink: false },
  "/music/cover.jpg": { isDirectory: false, isSymlink: false },
  "/music/link-to-rock": { isDirectory: false, isSymlink: true },
};

beforeEach(async () => {
  fake = freshPage();
  config = installFakeConfig(fake, { library_folders: ["/old"] });
  fake.handle("plugin:database|get_all_playlists", () => []);
  fake.handle("plugin:database|get_all_tracks", () => []);
  fake.handle("plugin:database|scan_library", () => ({
    track_count: 0, track_failures: 0, playlist_count: 0, playlist_failures: 0,
  }));
  fake.handle("plugin:fs|lstat", ({ path }) => files[path as string] ?? Promise.reject(`No such file: ${path}`));
  await renderPage("/library");
  await settle();
  fake.calls.length = 0;
});

async function drop(paths: string[]) {
  await act(async () => {
    fake.emit(SHELL_EVENTS.dragDrop, { paths, position: { x: 10, y: 20 } });
    await settle(20);
  });
}

const keys = () => fake.calls.map((call) => call.key);

describe("drop zone", () => {
  it("adds the dropped folders, reports the rest, then scans and reloads the page data", async () => {
    await drop(["/music/rock", "/music/song.mp3", "/music/jazz"]);
    expect(fake.callsOf("plugin:fs|lstat")).toHaveLength(3);
    expect(shown()).toEqual(["warning: 1 invalid item ignored", "success: 2 folders added to the library"]);
    expect(config.current.library_folders).toEqual(["/music/jazz", "/music/rock", "/old"]);
    const scan = keys().indexOf("plugin:database|scan_library");
    expect(scan).toBeGreaterThan(keys().indexOf("plugin:config|set_config"));
    expect(fake.callsOf("plugin:database|scan_library")[0]!.importPaths).toEqual(["/music/jazz", "/music/rock", "/old"]);
    // The invalidation re-runs the library route's loader after the scan.
    expect(keys().lastIndexOf("plugin:database|get_all_playlists")).toBeGreaterThan(scan);
  });

  it.each([
    [["/music/song.mp3", "/music/cover.jpg"], "warning: 2 invalid items ignored"],
    [["/music/link-to-rock"], "warning: 1 invalid item ignored"],
  ])("keeps no folder from %j", async (paths, warning) => {
    await drop(paths);
    expect(shown()).toEqual([warning]);
    expect(fake.callsOf("plugin:database|scan_library")).toEqual([]);
    expect(fake.callsOf("plugin:config|set_config")).toEqual([]);
  });

  it("abandons the whole drop, silently, when one path cannot be checked", async () => {
    await drop(["/music/rock", "/gone"]);
    expect(shown()).toEqual([]);
    expect(keys().filter((key) => key !== "plugin:fs|lstat")).toEqual([]);
  });

  it("shows the overlay while a drag is over the window", async () => {
    const overlay = screen.getByText("Add music to the library").parentElement!;
    expect(overlay.getAttribute("aria-hidden")).toBe("true");
    await act(async () => fake.emit(SHELL_EVENTS.dragEnter, { paths: ["/music/rock"], position: { x: 1, y: 1 } }));
    await act(async () => fake.emit(SHELL_EVENTS.dragOver, { position: { x: 2, y: 2 } }));
    expect(overlay.getAttribute("aria-hidden")).toBe("false");
    await act(async () => fake.emit(SHELL_EVENTS.dragLeave, null));
    expect(overlay.getAttribute("aria-hidden")).toBe("true");
    await act(async () => fake.emit(SHELL_EVENTS.dragOver, { position: { x: 2, y: 2 } }));
    await drop([]);
    expect(overlay.getAttribute("aria-hidden")).toBe("true");
    expect(keys()).toEqual([]);
    expect(shown()).toEqual([]);
  });
});
