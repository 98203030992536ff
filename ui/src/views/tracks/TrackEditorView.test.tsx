import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { isolate } from "../../lib/i18n";
import { player } from "../../lib/player";
import { makeTrack } from "../../lib/player.fake";
import { configQuery } from "../../lib/queries";
import type { Config, Track } from "../../lib/types";
import { initialLibraryState, useLibraryStore } from "../../stores/library";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { recordToasts } from "../../test/records";
import { renderPage } from "../../test/renderPage";

let fake: FakeNative;
let stored: Track;
const shown = recordToasts();

beforeEach(() => {
  fake = installFakeNative();
  installFakeConfig(fake, { language: "en" });
  stored = makeTrack("t1", {
    title: "Army of Me",
    artists: ["Björk"],
    genres: ["Pop"],
    year: null,
    duration: 3725,
    track_no: 3,
    track_of: 12,
    disk_no: 1,
    disk_of: 2,
  });
  fake.handle("plugin:database|get_all_tracks", () => [stored]);
  fake.handle("plugin:database|get_all_playlists", () => []);
  fake.handle("plugin:database|get_tracks", (args) => ((args.ids as string[]).includes(stored.id) ? [stored] : []));
  fake.handle("plugin:database|update_track", (args) => {
    stored = args.track as Track;
    return stored;
  });
  player.stop();
  useLibraryStore.setState({ ...initialLibraryState });
  // The library list draws the rows that fit its (measured) height.
  vi.spyOn(Element.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(Element.prototype, "clientWidth", "get").mockReturnValue(800);
});

/** Opens the library, then the editor of the stored track, as the track list's menu does. */
async function openEditor() {
  const page = await renderPage("/library");
  act(() => page.queryClient.setQueryData<Config>(configQuery.queryKey, { ...defaultConfig, language: "en" }));
  await act(() => page.router.navigate({ to: "/tracks/$trackID", params: { trackID: stored.id } }));
  // The title is isolated in its heading, as any name inside a sentence.
  await screen.findByText(`Edit "${isolate("Army of Me")}"`);
  return page;
}

const field = (name: string) => document.querySelector(`input[name="${name}"]`) as HTMLInputElement;
const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });
const updates = () => fake.callsOf("plugin:database|update_track").map((args) => args.track as Track);

async function save(page: Awaited<ReturnType<typeof openEditor>>) {
  fireEvent.click(screen.getByRole("button", { name: "Save" }));
  await waitFor(() => expect(page.router.state.location.pathname).toBe("/library"));
}

describe("track editor", () => {
  it("shows the stored values, a missing year as 0, and the read-only duration and path", async () => {
    await openEditor();
    expect(field("title").value).toBe("Army of Me");
    expect(field("artist").value).toBe("Björk");
    expect(field("year").value).toBe("0");
    expect([field("track").value, field("trackOf").value, field("disk").value, field("diskOf").value]).toEqual(["3", "12", "1", "2"]);
    expect((screen.getByDisplayValue("01:02:05") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByDisplayValue("/music/t1.mp3") as HTMLInputElement).disabled).toBe(true);
  });

  it.each([
    { edit: () => {}, expected: { year: null } },
    { edit: () => type("year", ""), expected: { year: 0 } },
    // A cleared field stays empty on screen (a shown 0 would turn the next year typed into "02024").
    { edit: () => (type("year", ""), expect(field("year").value).toBe("")), expected: { year: 0 } },
    { edit: () => type("year", "1995"), expected: { year: 1995 } },
    { edit: () => type("track", "0"), expected: { track_no: null } },
    { edit: () => type("track", "7"), expected: { track_no: 7 } },
    { edit: () => type("disk", ""), expected: { disk_no: null } },
    { edit: () => type("diskOf", "0"), expected: { disk_of: null } },
    { edit: () => type("artist", "a,b"), expected: { artists: ["a", "b"] } },
    { edit: () => type("artist", "a, b"), expected: { artists: ["a", " b"] } },
    { edit: () => type("artist", ""), expected: { artists: [""] } },
    { edit: () => type("genre", "a,,b"), expected: { genres: ["a", "", "b"] } },
    { edit: () => type("title", "  New title "), expected: { title: "  New title " } },
    { edit: () => fireEvent.click(screen.getByRole("checkbox", { name: "Compilation" })), expected: { is_compilation: true } },
  ])("stores $expected", async ({ edit, expected }) => {
    const page = await openEditor();
    const before = { ...stored };
    edit();
    await save(page);
    expect(updates()).toEqual([{ ...before, ...expected }]);
  });

  it("saves the whole track over the stored one, refreshes the page data and goes back", async () => {
    const page = await openEditor();
    type("title", "Hunter");
    // A rescan changed the duration behind the editor's back: the save keeps what is stored now.
    stored = { ...stored, duration: 3726 };
    const before = { ...stored };
    const allTracksReads = fake.callsOf("plugin:database|get_all_tracks").length;
    await save(page);
    expect(updates()).toEqual([{ ...before, title: "Hunter" }]);
    expect(updates()[0]).toMatchObject({ id: "t1", path: "/music/t1.mp3", duration: 3726 });
    await waitFor(() => expect(fake.callsOf("plugin:database|get_all_tracks").length).toBeGreaterThan(allTracksReads));
    expect(await screen.findByText("Hunter")).toBeTruthy();
  });

  it("saves when the form is submitted from a field, as Enter does", async () => {
    const page = await openEditor();
    type("album", "Debut");
    fireEvent.submit(field("album").form!);
    await waitFor(() => expect(page.router.state.location.pathname).toBe("/library"));
    expect(updates()[0]!.album).toBe("Debut");
  });

  it("goes back without saving on Cancel", async () => {
    const page = await openEditor();
    type("title", "Hunter");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(page.router.state.location.pathname).toBe("/library"));
    expect(updates()).toEqual([]);
  });

  it("a refused save says why and keeps the form with the edits", async () => {
    const page = await openEditor();
    fake.handle("plugin:database|update_track", () => Promise.reject("disk full"));
    type("title", "Hunter");
    type("album", "Post");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() =>
      expect(shown.map((toast) => [toast.type, toast.title])).toEqual([
        ["danger", "Something wrong happened when updating the track: disk full"],
      ]),
    );
    await settle(10);
    expect(page.router.state.location.pathname).toBe("/tracks/t1");
    expect([field("title").value, field("album").value]).toEqual(["Hunter", "Post"]);
    // The user can try again once the cause is gone.
    fake.handle("plugin:database|update_track", (args) => (stored = args.track as Track));
    await save(page);
    expect(stored).toMatchObject({ title: "Hunter", album: "Post" });
  });

  it.each([
    ["year", "65536", "65535", { year: 65535 }],
    ["track", "4294967296", "4294967295", { track_no: 4294967295 }],
    ["trackOf", "4294967296", "12", { track_of: 12 }],
    ["disk", "1e10", "2", { disk_no: 2 }],
    ["diskOf", "4294967296", "4294967295", { disk_of: 4294967295 }],
  ])("%s refuses %s in the form and saves %s", async (name, tooLarge, largest, expected) => {
    const page = await openEditor();
    type(name, tooLarge);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle(10);
    expect(field(name).validity.valid).toBe(false);
    expect(updates()).toEqual([]);
    expect(page.router.state.location.pathname).toBe("/tracks/t1");
    type(name, largest);
    await save(page);
    expect(updates()).toEqual([expect.objectContaining(expected)]);
  });

  it("shows the error view for a track the library does not hold", async () => {
    await renderPage("/tracks/unknown");
    expect(await screen.findByText(/Track not found/)).toBeTruthy();
  });
});
