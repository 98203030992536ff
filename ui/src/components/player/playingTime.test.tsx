import { beforeEach, expect, it } from "vitest";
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

it("the left arrow twice before the track's header is read shows 00:00 and an empty progress line", async () => {
  await renderPage("/library");
  const controls = installFakeAudio(player.audio);
  controls.hold = true;
  await act(() => player.start([makeTrack("z", { duration: 100 })], "z", { type: "library" }));
  fireEvent.keyDown(document.body, { key: "ArrowLeft" });
  fireEvent.keyDown(document.body, { key: "ArrowLeft" });
  expect(player.getCurrentTime()).toBe(0);
  // The track's row (elapsed time, title, duration) and its progress line below it.
  const row = (await screen.findByText("Title z")).closest("div")!.parentElement!.parentElement!;
  expect(within(row).getAllByText(/:/).map((time) => time.textContent)).toEqual(["00:00", "01:40"]);
  const slider = within(row.parentElement!).getByRole("slider") as HTMLInputElement;
  expect([slider.value, slider.style.getPropertyValue("--played")]).toEqual(["0", "0%"]);
  act(() => controls.takeIn());
  expect(player.audio.currentTime).toBe(0);
});

it.each([
  [-20, 100, 0],
  [150, 100, 100],
  [NaN, 100, 0],
  [42.5, 100, 42.5],
])("a position of %s in a track of %s s shows as %s", (time, duration, shown) => {
  expect(shownTime(time, duration)).toBe(shown);
});
