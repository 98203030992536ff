// The playing track's one cover lookup, as the playing bar and the notifications
// use it, on the whole page against the fake native side (the media session's
// use of it: lib/player.mediaSession.test.ts), and the bar's copy of the cover,
// drawn down once to the pixels it is shown at.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, screen, waitFor } from "@testing-library/react";
import { COVER_SETTLE_MS } from "../../lib/cover";
import { player, type QueueOrigin } from "../../lib/player";
import { installFakeAudio, makeTrack, type FakeAudioControls } from "../../lib/player.fake";
import { resetInitForTests } from "../../lib/settings";
import type { Config } from "../../lib/types";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { forgetCoverCopies } from "../../lib/scaledPicture";
import { installFakePictures, type FakePictures } from "../../test/fakePictures";
import { renderPage } from "../../test/renderPage";

const [a, b, c] = [makeTrack("a"), makeTrack("b"), makeTrack("c")];
const library: QueueOrigin = { type: "library" };
const A = "data:image/png;base64,QQ==";
const B = "data:image/png;base64,Qg==";

let fake: FakeNative;
let stored: { current: Config };
let audio: FakeAudioControls;
let pictures: FakePictures;
const notified: { title: string; icon?: string }[] = [];

beforeEach(() => {
  fake = installFakeNative();
  stored = installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "en" };
  resetInitForTests();
  for (const key of ["get_all_tracks", "get_all_playlists"]) fake.handle(`plugin:database|${key}`, () => []);
  // Minimised and unfocused, notifications on: every start and resume notifies.
  stored.current.notifications = true;
  fake.handle("plugin:window|is_minimized", () => true);
  fake.handle("plugin:window|is_focused", () => false);
  notified.length = 0;
  vi.stubGlobal(
    "Notification",
    class {
      constructor(title: string, options: NotificationOptions) {
        notified.push({ title, ...(options.icon === undefined ? {} : { icon: options.icon }) });
      }
    },
  );
  audio = installFakeAudio(player.audio);
  pictures = installFakePictures();
  forgetCoverCopies();
  player.stop();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** The picture the bar shows: the cover its copy was made of, or null for the placeholder. */
const barCover = () => pictures.shownOn(screen.queryByRole("img", { name: "Album cover" }))?.source ?? null;
const pastSettle = () => act(() => new Promise((resolve) => setTimeout(resolve, COVER_SETTLE_MS + 30)).then(() => settle(10)));

describe("the playing track's cover", () => {
  it("one lookup serves the bar and every notification of a track that stays", async () => {
    fake.handle("plugin:cover|get_cover", ({ path }) => (path === a.path ? A : null));
    await renderPage("/library");
    await act(() => player.start([a, b], null, library));
    await pastSettle();
    expect(barCover()).toBe(A);
    // A resume notifies again, and so does the same track chosen again.
    act(() => player.pause());
    await act(() => player.play());
    await act(() => player.startFromQueue(0));
    await pastSettle();
    expect(notified).toEqual([
      { title: "Title a", icon: A },
      { title: "Title a", icon: A },
      { title: "Title a", icon: A },
    ]);
    expect(barCover()).toBe(A);
    expect(fake.callsOf("plugin:cover|get_cover")).toEqual([{ path: a.path }]);
  });

  it("a slow answer for a track already passed reaches neither the bar nor a notification", async () => {
    const answers = new Map<unknown, (cover: string) => void>();
    fake.handle("plugin:cover|get_cover", ({ path }) => new Promise((resolve) => answers.set(path, resolve)));
    await renderPage("/library");
    await act(() => player.start([a, b], null, library));
    await settle(10);
    await act(() => player.next());
    await pastSettle();
    expect(await screen.findByText("Title b")).toBeTruthy();
    // a's answer comes while b's is still on its way.
    await act(async () => answers.get(a.path)!(A));
    await settle(10);
    expect(barCover()).toBeNull();
    expect(notified).toEqual([{ title: "Title a" }]);
    await act(async () => answers.get(b.path)!(B));
    await settle(10);
    await waitFor(() => expect(notified).toHaveLength(2));
    expect(barCover()).toBe(B);
    // a's notification was already due when the user passed it: it goes without a cover.
    expect(notified).toEqual([{ title: "Title a" }, { title: "Title b", icon: B }]);
    expect(fake.callsOf("plugin:cover|get_cover")).toEqual([{ path: a.path }, { path: b.path }]);
  });
});

describe("the bar's copy of the cover", () => {
  it.each([
    [1, 48],
    [2, 96],
  ])("at a device pixel ratio of %s is made once, %s pixels square, and time updates draw nothing again", async (ratio, side) => {
    vi.stubGlobal("devicePixelRatio", ratio);
    fake.handle("plugin:cover|get_cover", () => A);
    await renderPage("/library");
    await act(() => player.start([a], null, library));
    await pastSettle();
    expect(barCover()).toBe(A);
    for (let second = 0; second < 20; second++) act(() => audio.advance(1));
    await settle(10);
    expect(pictures.decoded).toEqual([A]);
    expect(pictures.copies).toEqual([{ source: A, crop: [0, 0, 1000, 1000], width: side, height: side, closed: false }]);
  });

  it("of a wide or tall cover fills the square with its middle", async () => {
    pictures = installFakePictures({ size: (source) => (source === A ? [2000, 1000] : [300, 900]) });
    fake.handle("plugin:cover|get_cover", ({ path }) => (path === a.path ? A : B));
    await renderPage("/library");
    await act(() => player.start([a, b], null, library));
    await pastSettle();
    await act(() => player.next());
    await pastSettle();
    expect(barCover()).toBe(B);
    expect(pictures.copies.map((copy) => copy.crop)).toEqual([
      [500, 0, 1000, 1000],
      [0, 300, 300, 300],
    ]);
  });

  it("keeps the last picture until the next one is drawn, and shows none for a track without a cover", async () => {
    const answers = new Map<unknown, (cover: string | null) => void>();
    fake.handle("plugin:cover|get_cover", ({ path }) => new Promise((resolve) => answers.set(path, resolve)));
    await renderPage("/library");
    await act(() => player.start([a, b, c], null, library));
    await act(async () => answers.get(a.path)!(A));
    await settle(10);
    expect(barCover()).toBe(A);
    await act(() => player.next());
    await pastSettle();
    expect(barCover()).toBe(A);
    await act(async () => answers.get(b.path)!(B));
    await settle(10);
    expect(barCover()).toBe(B);
    await act(() => player.next());
    await pastSettle();
    await act(async () => answers.get(c.path)!(null));
    await settle(10);
    expect(barCover()).toBeNull();
    expect(pictures.copies.map((copy) => copy.source)).toEqual([A, B]);
  });

  it("where no copy can be made the cover is shown as it is", async () => {
    vi.stubGlobal("createImageBitmap", undefined);
    fake.handle("plugin:cover|get_cover", () => A);
    await renderPage("/library");
    await act(() => player.start([a], null, library));
    await pastSettle();
    expect(screen.getByRole("img", { name: "Album cover" }).getAttribute("src")).toBe(A);
  });
});
