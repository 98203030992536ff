import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { COVER_SETTLE_MS } from "../../lib/cover";
import { player } from "../../lib/player";
import { installFakeAudio, makeTrack } from "../../lib/player.fake";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../../test/fakeNative";
import { renderPage } from "../../test/renderPage";
import { resetInitForTests } from "../../lib/settings";
import { volumeIcon } from "./PlayerControls";

const track = makeTrack;
const tracks = (n: number) => Array.from({ length: n }, (_, i) => track(`t${i}`));

let fake: FakeNative;

beforeEach(() => {
  fake = installFakeNative();
  installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "en" };
  resetInitForTests();
  for (const key of ["get_all_tracks", "get_all_playlists", "get_artists", "get_artist_tracks", "get_compilation_albums"]) {
    fake.handle(`plugin:database|${key}`, () => []);
  }
  installFakeAudio(player.audio);
  player.stop();
  if (player.getRepeat() !== "None") while (player.getRepeat() !== "None") void player.toggleRepeat();
  player.setVolume(1);
  void player.unmute();
});

async function openQueue() {
  fireEvent.click(await screen.findByRole("button", { name: "Queue" }));
  return screen.getByRole("dialog", { name: "Queue" });
}

describe("player controls", () => {
  it.each([
    [0.5, false, "volumeHigh"],
    [0.05, false, "volumeLow"],
    [0.2, false, "volumeMedium"],
    [0, false, "volumeOff"],
    [0.8, true, "volumeMute"],
  ] as const)("volume %s muted %s shows %s", (volume, muted, icon) => {
    expect(volumeIcon(volume, muted)).toBe(icon);
  });

  it("the slider stands at the curve's position and moving it unmutes and sets volume p^2.5", async () => {
    await renderPage("/library");
    act(() => player.setVolume(0.5));
    await act(() => player.toggleMute());
    fireEvent.mouseEnter(screen.getByRole("button", { name: "Volume" }).parentElement!);
    const slider = await screen.findByRole("slider", { name: "Volume" });
    expect(Number((slider as HTMLInputElement).value)).toBeCloseTo(0.76, 2);
    fireEvent.change(slider, { target: { value: "0.5" } });
    expect(player.isMuted()).toBe(false);
    expect(player.getVolume()).toBeCloseTo(0.177, 3);
  });

  it("play and pause follow the element; the playing bar shows only with a current track", async () => {
    await renderPage("/library");
    expect(screen.queryByRole("button", { name: "Queue" })).toBeNull();
    await act(() => player.start([track("a")], "a", { type: "library" }));
    expect(await screen.findByText("Title a")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await waitFor(() => expect(player.isPaused()).toBe(true));
    expect(screen.getByRole("button", { name: "Play" })).toBeTruthy();
    act(() => player.stop());
    await waitFor(() => expect(screen.queryByText("Title a")).toBeNull());
  });

  it("repeat button: icon tint and pressed state per mode", async () => {
    await renderPage("/library");
    await act(() => player.start([track("a")], "a", { type: "library" }));
    const button = await screen.findByRole("button", { name: "Repeat" });
    const states: (string | null)[] = [];
    for (let i = 0; i < 3; i++) {
      states.push(button.getAttribute("aria-pressed"));
      fireEvent.click(button);
      await waitFor(() => expect(fake.callsOf("plugin:config|set_config").length).toBeGreaterThan(i));
    }
    expect(states).toEqual(["false", "true", "mixed"]);
  });

  it.each([
    [true, "/artists/presets/compilations?focused_album=Album+c", "/artists/presets/compilations?focused_album=Album+c"],
    [false, "/artists/Band%20c", "/artists/Band%20c?focused_album=Album+c"],
  ])("compilation %s links artists to %s and the album to %s", async (is_compilation, artistHref, albumHref) => {
    await renderPage("/library");
    await act(() => player.start([track("c", { is_compilation })], "c", { type: "library" }));
    expect((await screen.findByText("Singer c")).getAttribute("href")).toBe(artistHref);
    expect(screen.getByText("Album c").getAttribute("href")).toBe(albumHref);
  });

  it("the playing bar shows each passing track and asks the cover of the one that stays only", async () => {
    const list = tracks(6);
    fake.handle("plugin:cover|get_cover", ({ path }) => `data:image/png;base64,${btoa(String(path))}`);
    await renderPage("/library");
    await act(() => player.start(list, "t0", { type: "library" }));
    await waitFor(() => expect(fake.callsOf("plugin:cover|get_cover")).toHaveLength(1));
    // The clock stands still while the tracks pass, so none of them stays the settle
    // time however slow the machine is; then it runs to the settle time.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      for (const index of [1, 2, 3, 4]) {
        await act(() => player.startFromQueue(index));
        expect(screen.getByText(`Title t${index}`)).toBeTruthy();
      }
      await act(() => vi.advanceTimersByTimeAsync(COVER_SETTLE_MS - 1));
      expect(fake.callsOf("plugin:cover|get_cover")).toHaveLength(1);
      await act(() => vi.advanceTimersByTimeAsync(1));
    } finally {
      vi.useRealTimers();
    }
    await settle();
    expect(fake.callsOf("plugin:cover|get_cover")).toEqual([{ path: list[0]!.path }, { path: list[4]!.path }]);
  });

  it("the elapsed time never shows more than the duration", async () => {
    await renderPage("/library");
    const controls = installFakeAudio(player.audio);
    await act(() => player.start([track("z", { duration: 0 })], "z", { type: "library" }));
    act(() => controls.advance(7));
    const bar = (await screen.findByText("Title z")).closest("div")!.parentElement!.parentElement!;
    expect(within(bar).getAllByText("00:00")).toHaveLength(2);
  });
});

describe("queue popover", () => {
  it("the queue button has no tooltip while the queue is open, so none stands over it", async () => {
    await renderPage("/library");
    await act(() => player.start(tracks(3), "t0", { type: "library" }));
    const button = await screen.findByRole("button", { name: "Queue" });
    expect(button.getAttribute("title")).toBe("Queue");
    await openQueue();
    expect(button.hasAttribute("title")).toBe(false);
    expect(button.getAttribute("aria-label")).toBe("Queue");
    fireEvent.click(button);
    expect(screen.queryByRole("dialog", { name: "Queue" })).toBeNull();
    expect(button.getAttribute("title")).toBe("Queue");
  });

  it("pages by 20 and counts every upcoming entry", async () => {
    await renderPage("/library");
    const list = tracks(46);
    await act(() => player.start(list, "t0", { type: "library" }));
    const panel = await openQueue();
    const rows = () => panel.querySelectorAll("[data-queue-index]").length;
    expect(rows()).toBe(20);
    expect(within(panel).getByText(/45 tracks/)).toBeTruthy();
    expect(within(panel).getByText(/07:30/)).toBeTruthy();
    fireEvent.click(within(panel).getByText("see more"));
    expect(rows()).toBe(40);
    fireEvent.click(within(panel).getByText("see more"));
    expect(rows()).toBe(45);
    expect(within(panel).queryByText("see more")).toBeNull();
  });

  it("exactly 20 upcoming entries show no see more", async () => {
    await renderPage("/library");
    await act(() => player.start(tracks(21), "t0", { type: "library" }));
    const panel = await openQueue();
    expect(panel.querySelectorAll("[data-queue-index]")).toHaveLength(20);
    expect(within(panel).queryByText("see more")).toBeNull();
  });

  it("a row lifted by the keyboard: its keys are the drag's, Escape puts it back and the popover stays", async () => {
    await renderPage("/library");
    await act(() => player.start(tracks(4), "t0", { type: "library" }));
    const panel = await openQueue();
    const row = panel.querySelector<HTMLElement>('[data-queue-index="0"]')!;
    row.focus();
    for (const [code, key] of [["Space", " "], ["ArrowDown", "ArrowDown"], ["Escape", "Escape"]] as const) {
      fireEvent.keyDown(document.activeElement!, { code, key });
      await act(() => settle());
    }
    expect(screen.getByRole("dialog", { name: "Queue" })).toBe(panel);
    expect([player.isPaused(), player.getQueue().map((t) => t.id)]).toEqual([false, ["t0", "t1", "t2", "t3"]]);
  });

  it("remove, double-click and clear act on the upcoming entries", async () => {
    await renderPage("/library");
    await act(() => player.start(tracks(6), "t1", { type: "library" }));
    const panel = await openQueue();
    fireEvent.click(within(panel).getAllByText("×")[0]!);
    expect(player.getQueue().map((t) => t.id)).toEqual(["t0", "t1", "t3", "t4", "t5"]);
    fireEvent.doubleClick(within(panel).getByText("Title t5"));
    await waitFor(() => expect(player.getTrack()?.id).toBe("t5"));
    expect(within(panel).getByText("Queue is empty")).toBeTruthy();
    await act(() => player.startFromQueue(1));
    fireEvent.click(within(panel).getByText("clear queue"));
    expect(player.getQueue().map((t) => t.id)).toEqual(["t0", "t1"]);
    expect(within(panel).getByText("Queue is empty")).toBeTruthy();
  });
});
