import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, screen, waitFor } from "@testing-library/react";
import { loadCatalogue } from "../../lib/i18n";
import { LibraryAPI } from "../../lib/library";
import { player } from "../../lib/player";
import { makeTrack } from "../../lib/player.fake";
import { configQuery } from "../../lib/queries";
import { resetInitForTests } from "../../lib/settings";
import type { Config, Track } from "../../lib/types";
import { initialLibraryState, useLibraryStore } from "../../stores/library";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { toasts, type Toast } from "../../lib/toasts";
import { renderPage } from "../../test/renderPage";

let fake: FakeNative;

const library: Track[] = [
  makeTrack("celine", { artists: ["Céline Dion"], title: "Pour que tu m'aimes encore", duration: 240 }),
  makeTrack("adele", { artists: ["Adele"], title: "Hello", duration: 295 }),
  makeTrack("bjork", { artists: ["Björk"], title: "Army of Me", duration: 234 }),
];

function serve(tracks: readonly Track[]) {
  fake.handle("plugin:database|get_all_tracks", () => tracks);
}

const shownIds = () => [...document.querySelectorAll("[data-track-id]")].map((el) => el.getAttribute("data-track-id"));
const footer = () => screen.getByLabelText("Library status").textContent;

beforeEach(() => {
  fake = installFakeNative();
  installFakeConfig(fake);
  fake.handle("plugin:database|get_all_playlists", () => []);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig };
  resetInitForTests();
  player.stop();
  useLibraryStore.setState({ ...initialLibraryState });
  vi.spyOn(Element.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(Element.prototype, "clientWidth", "get").mockReturnValue(800);
});

async function openLibrary(config: Partial<Config> = {}) {
  const page = await renderPage("/library");
  page.queryClient.setQueryData<Config>(configQuery.queryKey, { ...defaultConfig, language: "en", ...config });
  return page;
}

describe("library view", () => {
  it("lists the tracks in the configured order, filters by the search and counts what is shown", async () => {
    serve(library);
    const { queryClient } = await openLibrary();
    await waitFor(() => expect(shownIds()).toEqual(["adele", "bjork", "celine"]));
    expect(footer()).toContain("3 tracks");

    act(() => LibraryAPI.search("CELINE"));
    await waitFor(() => expect(shownIds()).toEqual(["celine"]));
    expect(footer()).toContain("1 track");

    act(() => LibraryAPI.search(""));
    act(() =>
      queryClient.setQueryData<Config>(configQuery.queryKey, (old) => ({ ...old!, library_sort_by: "Duration", library_sort_order: "Dsc" })),
    );
    await waitFor(() => expect(shownIds()).toEqual(["adele", "celine", "bjork"]));
  });

  it("shows the scan notice instead of the list while a scan runs", async () => {
    serve(library);
    await openLibrary();
    await waitFor(() => expect(shownIds()).toHaveLength(3));

    act(() => useLibraryStore.setState({ refreshing: true }));
    expect(screen.getByText("Your library is being scanned")).toBeTruthy();
    expect(screen.getByText("hold on...")).toBeTruthy();
    expect(shownIds()).toEqual([]);

    act(() => useLibraryStore.setState({ refreshing: false }));
    await waitFor(() => expect(shownIds()).toHaveLength(3));
  });

  it("tells an empty library from a search without results", async () => {
    serve([]);
    const { router } = await openLibrary();
    await screen.findByText("There is no music in your library");
    const link = screen.getByRole("link", { name: "add your music here" });
    expect(link.getAttribute("href")).toBe("/settings/library");

    act(() => LibraryAPI.search("zzz"));
    expect(screen.getByText("Your search returned no results")).toBeTruthy();
    expect(router.state.location.pathname).toBe("/library");
  });

  it("counts 0 tracks when a search matches nothing in a full library", async () => {
    serve(library);
    await openLibrary();
    await waitFor(() => expect(shownIds()).toHaveLength(3));
    act(() => LibraryAPI.search("no such thing"));
    expect(screen.getByText("Your search returned no results")).toBeTruthy();
    await waitFor(() => expect(footer()).toContain("0 tracks"));
  });

  it("shows the loading notice during the first load only, and counts nothing until the library has been read", async () => {
    let answer: (tracks: Track[]) => void = () => {};
    fake.handle("plugin:database|get_all_tracks", () => new Promise<Track[]>((resolve) => (answer = resolve)));
    await openLibrary();
    await screen.findByText("Loading library...");
    await settle(10);
    expect(footer()).toBe("");
    act(() => answer(library));
    await waitFor(() => expect(shownIds()).toHaveLength(3));
    expect(footer()).toContain("3 tracks");
  });
  it("a failed read of the library says so, in a toast, the log and the view, instead of an empty library", async () => {
    const seen: Toast[] = [];
    const stop = toasts.subscribe((toast) => seen.push(toast));
    fake.handle("plugin:database|get_all_tracks", () => Promise.reject("database disk image is malformed"));
    await openLibrary();
    const reason = await screen.findByText("database disk image is malformed", { selector: "[role=status] *" });
    // A translated heading stands above the native side's own text.
    const notice = reason.closest("[role=status]")!;
    expect(notice.firstElementChild!.textContent).toBe("Your library could not be read");
    expect(screen.queryByText("There is no music in your library")).toBeNull();
    await settle(10);
    expect(footer()).toBe("");
    await act(() => loadCatalogue("ru"));
    expect(notice.firstElementChild!.textContent).toBe("Не удалось прочитать библиотеку");
    expect(seen.map((toast) => [toast.type, toast.title])).toEqual([["danger", "database disk image is malformed"]]);
    expect(fake.logs(5)).toEqual(["database disk image is malformed"]);
    stop();
  });
});
