import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { player } from "../../lib/player";
import { configQuery } from "../../lib/queries";
import { resetInitForTests } from "../../lib/settings";
import type { Config, ScanResult } from "../../lib/types";
import { initialLibraryState, useLibraryStore } from "../../stores/library";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { renderPage } from "../../test/renderPage";

let fake: FakeNative;
let store: { current: Config };

const scanned: ScanResult = { track_count: 0, track_failures: 0, playlist_count: 0, playlist_failures: 0 };

beforeEach(() => {
  fake = installFakeNative();
  fake.handle("plugin:database|get_all_tracks", () => []);
  fake.handle("plugin:database|get_all_playlists", () => []);
  fake.handle("plugin:database|scan_library", () => scanned);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig };
  resetInitForTests();
  player.stop();
  useLibraryStore.setState({ ...initialLibraryState });
});

async function openSettings(path: string, config: Partial<Config> = {}) {
  store = installFakeConfig(fake, { language: "en", ...config });
  const page = await renderPage(path);
  act(() => page.queryClient.setQueryData<Config>(configQuery.queryKey, structuredClone(store.current)));
  await settle();
  return page;
}

/** The keys whose values differ between two records. */
function changedKeys(before: Config, after: Config): string[] {
  return (Object.keys(after) as (keyof Config)[]).filter((key) => JSON.stringify(before[key]) !== JSON.stringify(after[key]));
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const checkbox = (name: string) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
const combobox = (name: string) => screen.getByRole("combobox", { name }) as HTMLSelectElement;
// The settings pages observe the configuration: an invalidation reads it again.
const configReads = () => fake.callsOf("plugin:config|get_config").length;

describe("settings controls", () => {
  it.each([
    { path: "/settings/ui", control: () => fireEvent.change(combobox("Theme"), { target: { value: "dark" } }), key: "theme", value: "dark" },
    { path: "/settings/ui", control: () => fireEvent.change(combobox("Tracks density"), { target: { value: "compact" } }), key: "track_view_density", value: "compact" },
    { path: "/settings/ui", control: () => fireEvent.change(combobox("Language"), { target: { value: "fr" } }), key: "language", value: "fr" },
    { path: "/settings/ui", control: () => fireEvent.click(checkbox("Display Notifications")), key: "notifications", value: true },
    { path: "/settings/audio", control: () => fireEvent.click(checkbox("Follow playing track")), key: "audio_follow_playing_track", value: true },
    { path: "/settings/library", control: () => fireEvent.click(checkbox("Automatically refresh library on startup")), key: "library_autorefresh", value: true },
  ])("$key is written alone, and the control shows the stored value", async ({ path, control, key, value }) => {
    await openSettings(path);
    const before = structuredClone(store.current);
    act(control);
    await waitFor(() => expect(fake.callsOf("plugin:config|set_config")).toHaveLength(1));
    expect(changedKeys(before, store.current)).toEqual([key]);
    expect(store.current[key as keyof Config]).toEqual(value);
    // The page data is read back after the write.
    await waitFor(() => expect(fake.callsOf("plugin:config|get_config").length).toBeGreaterThanOrEqual(2));
  });

  it("stores the start view and the sleep blocker through their own commands", async () => {
    await openSettings("/settings/ui");
    fireEvent.change(combobox("Default view"), { target: { value: "Artists" } });
    fireEvent.click(checkbox("Sleep mode blocker"));
    await waitFor(() => expect(fake.callsOf("plugin:sleepblocker|enable")).toHaveLength(1));
    expect(fake.callsOf("plugin:default-view|set")).toEqual([{ defaultView: "Artists" }]);
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(0);
  });

  it("keeps the box checked and shows the bus error when the blocker is refused", async () => {
    await openSettings("/settings/ui");
    fake.handle("plugin:sleepblocker|enable", () => {
      store.current.sleepblocker = true;
      return Promise.reject("General D-Bus Error");
    });
    fireEvent.click(checkbox("Sleep mode blocker"));
    // The refusal is logged once its promise settles, which a busy machine may put after the box shows checked.
    await waitFor(() => {
      expect(fake.logs().some((line) => line.includes("General D-Bus Error"))).toBe(true);
      expect(checkbox("Sleep mode blocker").checked).toBe(true);
    });
  });
});

describe("library settings", () => {
  it("with no folders, says so and only allows adding and resetting", async () => {
    await openSettings("/settings/library");
    expect(screen.getByText("There are no folders in your library.")).toBeTruthy();
    expect([button("Add folder"), button("Scan"), button("Refresh"), button("Reset library")].map((b) => b.disabled)).toEqual([
      false,
      true,
      true,
      false,
    ]);
  });

  it("disables the four library buttons during a scan, not the checkbox", async () => {
    await openSettings("/settings/library", { library_folders: ["/music"] });
    act(() => useLibraryStore.setState({ refreshing: true }));
    expect([button("Add folder"), button("Scan"), button("Refresh"), button("Reset library")].every((b) => b.disabled)).toBe(true);
    expect(checkbox("Automatically refresh library on startup").disabled).toBe(false);
    act(() => useLibraryStore.setState({ refreshing: false }));
    expect(button("Scan").disabled).toBe(false);
  });

  it("adds the picked folders merged and sorted, without scanning", async () => {
    await openSettings("/settings/library", { library_folders: ["/music2"] });
    fake.handle("plugin:dialog|open", () => ["/music/rock", "/music", "/Audio"]);
    fireEvent.click(button("Add folder"));
    await screen.findByText("/Audio");
    expect(fake.callsOf("plugin:dialog|open")).toEqual([{ directory: true, multiple: true }]);
    expect(store.current.library_folders).toEqual(["/Audio", "/music", "/music2"]);
    expect([...document.querySelectorAll("li span")].map((el) => el.textContent)).toEqual(["/Audio", "/music", "/music2"]);
    expect(fake.callsOf("plugin:database|scan_library")).toHaveLength(0);
  });

  it("adds nothing when the picker is cancelled, and still refreshes", async () => {
    await openSettings("/settings/library");
    fake.handle("plugin:dialog|open", () => null);
    const reloads = configReads();
    fireEvent.click(button("Add folder"));
    await waitFor(() => expect(configReads()).toBeGreaterThan(reloads));
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(0);
  });

  it("removes a folder with its button", async () => {
    await openSettings("/settings/library", { library_folders: ["/a", "/b"] });
    fireEvent.click(button("Remove /a"));
    await waitFor(() => expect(screen.queryByText("/a")).toBeNull());
    expect(store.current.library_folders).toEqual(["/b"]);
  });

  it.each([
    { label: "Scan", answer: null, scans: [{ importPaths: ["/music"], refresh: false }] },
    { label: "Refresh", answer: "Cancel", scans: [] },
    { label: "Refresh", answer: "Refresh", scans: [{ importPaths: ["/music"], refresh: true }] },
  ])("$label answered $answer scans $scans.length time(s)", async ({ label, answer, scans }) => {
    await openSettings("/settings/library", { library_folders: ["/music"] });
    fake.handle("plugin:dialog|message", () => answer);
    const reloads = configReads();
    fireEvent.click(button(label));
    await waitFor(() => expect(configReads()).toBeGreaterThan(reloads));
    await waitFor(() => expect(fake.callsOf("plugin:database|scan_library")).toEqual(scans));
    if (label === "Refresh") {
      expect(fake.callsOf("plugin:dialog|message")[0]).toMatchObject({ kind: "warning", title: "Refresh all tracks?", okLabel: "Refresh" });
    }
  });

  it.each([
    ["Cancel", 0],
    ["Reset", 1],
  ])("reset answered %s resets %i time(s)", async (answer, resets) => {
    await openSettings("/settings/library", { library_folders: ["/music"] });
    fake.handle("plugin:dialog|message", () => answer);
    fireEvent.click(button("Reset library"));
    await waitFor(() => expect(fake.callsOf("plugin:dialog|message")).toHaveLength(1));
    await settle();
    expect(fake.callsOf("plugin:database|reset")).toHaveLength(resets);
    expect(store.current.library_folders).toEqual(resets ? [] : ["/music"]);
  });
});

describe("audio settings", () => {
  const rateField = () => screen.getByRole("spinbutton", { name: "Playback rate" }) as HTMLInputElement;
  const type = (value: string) => fireEvent.change(rateField(), { target: { value } });

  it("keeps 1.25 typed key by key (the unfinished \"1.\" is not replaced) and stores it", async () => {
    await openSettings("/settings/audio", { audio_playback_rate: null });
    const user = userEvent.setup();
    await user.click(rateField());
    await user.keyboard("1.25");
    await waitFor(() => expect(store.current.audio_playback_rate).toBe(1.25));
    expect(rateField().value).toBe("1.25");
    expect(player.audio.playbackRate).toBe(1.25);
    await user.tab();
    await settle();
    expect(rateField().value).toBe("1.25");
    expect(store.current.audio_playback_rate).toBe(1.25);
  });

  it.each(["0.3", "6", ""])("%j plays at rate 1, stores null and empties the field", async (text) => {
    await openSettings("/settings/audio", { audio_playback_rate: 2 });
    expect(rateField().value).toBe("2");
    type(text);
    fireEvent.blur(rateField());
    await waitFor(() => expect(store.current.audio_playback_rate).toBeNull());
    expect(player.audio.playbackRate).toBe(1);
    await waitFor(() => expect(rateField().value).toBe(""));
  });
});

describe("interface settings", () => {
  it("recolours at every change but stores the accent colour once, after the burst", async () => {
    await openSettings("/settings/ui");
    const picker = screen.getByLabelText("Accent color") as HTMLInputElement;
    for (const color of ["#111111", "#222222", "#333333"]) {
      fireEvent.change(picker, { target: { value: color } });
      expect(document.documentElement.style.getPropertyValue("--main-color")).toBe(color);
    }
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(0);
    await waitFor(() => expect(fake.callsOf("plugin:config|set_config")).toHaveLength(1), { timeout: 1000 });
    expect(store.current.ui_accent_color).toBe("#333333");

    fireEvent.click(button("Reset"));
    await waitFor(() => expect(store.current.ui_accent_color).toBe("#459ce7"));
    expect(document.documentElement.style.getPropertyValue("--main-color")).toBe("#459ce7");
  });

  it("offers English, a separator that cannot be chosen, then the other languages", async () => {
    await openSettings("/settings/ui");
    const options = [...combobox("Language").options];
    expect(options.map((o) => o.textContent)).toEqual([
      "English",
      "──────────",
      "Español (Spanish)",
      "Français (French)",
      "日本語 (Japanese)",
      "Русский (Russian)",
      "简体中文 (Simplified Chinese)",
      "繁體中文 (Traditional Chinese)",
    ]);
    expect(options[1]!.disabled).toBe(true);
  });

  it("shows the Wayland switch on Linux only; a click stores the flipped value and restarts", async () => {
    window.__QUORVEL_PLATFORM = "darwin";
    const { unmount } = await openSettings("/settings/ui", { wayland_compat: true });
    expect(screen.queryByRole("checkbox", { name: "[Beta] Wayland compatibility enhancements" })).toBeNull();
    unmount();

    window.__QUORVEL_PLATFORM = "linux";
    await openSettings("/settings/ui", { wayland_compat: true });
    fireEvent.click(checkbox("[Beta] Wayland compatibility enhancements"));
    await waitFor(() => expect(fake.callsOf("plugin:process|restart")).toHaveLength(1));
    expect(store.current.wayland_compat).toBe(false);
  });
});
