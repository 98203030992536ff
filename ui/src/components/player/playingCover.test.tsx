// The playing track's one cover lookup, as the playing bar and the notifications
// use it, on the whole page against the fake native side (the media session's
// use of it: lib/player.mediaSession.test.ts).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, screen, waitFor } from "@testing-library/react";
import { COVER_SETTLE_MS } from "../../lib/cover";
import { player, type QueueOrigin } from "../../lib/player";
import { installFakeAudio, makeTrack } from "../../lib/player.fake";
import { resetInitForTests } from "../../lib/settings";
import type { Config } from "../../lib/types";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { renderPage } from "../../test/renderPage";

const [a, b] = [makeTrack("a"), makeTrack("b")];
const library: QueueOrigin = { type: "library" };
const A = "data:image/png;base64,QQ==";
const B = "data:image/png;base64,Qg==";

let fake: FakeNative;
let stored: { current: Config };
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
  installFakeAudio(player.audio);
  player.stop();
});
afterEach(() => vi.unstubAllGlobals());

const barCover = () => screen.queryByRole("img", { name: "Album cover" })?.getAttribute("src") ?? null;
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
