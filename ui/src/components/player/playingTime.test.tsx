import { afterEach, beforeEach, expect, it } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { player } from "../../lib/player";
import { installFakeAudio, makeTrack } from "../../lib/player.fake";
import { defaultConfig, installFakeConfig, installFakeNative } from "../../test/fakeNative";
import { renderPage } from "../../test/renderPage";
import { resetInitForTests } from "../../lib/settings";
import { shownTime } from "./PlayingBar";

beforeEach(() => {
  const fake = installFakeNative();
  installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "en" };
  resetInitForTests();
  for (const key of ["get_all_tracks", "get_all_playlists", "get_artists", "get_artist_tracks", "get_compilation_albums"]) {
    fake.handle(`plugin:database|${key}`, () => []);
  }
  player.stop();
});

afterEach(() => {
  delete window.__QUORVEL_STREAM_SERVER_URL;
});

/** What the playing bar shows for the track titled `title`: its two times, the slider's value and played part. */
async function shownFor(title: string): Promise<string[]> {
  // The track's row (elapsed time, title, duration) and its progress line below it.
  const row = (await screen.findByText(title)).closest("div")!.parentElement!.parentElement!;
  const slider = within(row.parentElement!).getByRole("slider") as HTMLInputElement;
  const times = within(row).getAllByText(/:/).map((time) => time.textContent!);
  return [...times, slider.value, slider.style.getPropertyValue("--played")];
}

it("the left arrow twice before the track's header is read shows 00:00 and an empty progress line", async () => {
  await renderPage("/library");
  const controls = installFakeAudio(player.audio);
  controls.hold = true;
  await act(() => player.start([makeTrack("z", { duration: 100 })], "z", { type: "library" }));
  fireEvent.keyDown(document.body, { key: "ArrowLeft" });
  fireEvent.keyDown(document.body, { key: "ArrowLeft" });
  expect(player.getCurrentTime()).toBe(0);
  expect(await shownFor("Title z")).toEqual(["00:00", "01:40", "0", "0%"]);
  act(() => controls.takeIn());
  expect(player.audio.currentTime).toBe(0);
});

it("a 47 s track streamed after 65 s of another shows 00:00 of its own length while its header is read", async () => {
  window.__QUORVEL_STREAM_SERVER_URL = "http://127.0.0.1:4242";
  await renderPage("/library");
  const controls = installFakeAudio(player.audio);
  const tracks = [makeTrack("long", { duration: 100 }), makeTrack("short", { duration: 47 })];
  await act(() => player.start(tracks, "long", { type: "library" }));
  act(() => controls.advance(65));
  expect(await shownFor("Title long")).toEqual(["01:05", "01:40", "65", "65%"]);
  controls.hold = true;
  await act(async () => void player.next());
  expect(await shownFor("Title short")).toEqual(["00:00", "00:47", "0", "0%"]);
});

it.each([
  [-20, 100, 0],
  [150, 100, 100],
  [NaN, 100, 0],
  [42.5, 100, 42.5],
])("a position of %s in a track of %s s shows as %s", (time, duration, shown) => {
  expect(shownTime(time, duration)).toBe(shown);
});
