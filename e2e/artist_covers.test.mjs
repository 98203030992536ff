// An artist of 50 albums, each folder with a cover.jpg of 10 MB (3500 × 3500 pixels
// of noise, which JPEG does not shrink), the artist page opened: the page asks for all
// 50 covers at once. Every cover is shown, while the program's peak stays within what
// it spends on pictures (64 MiB of them held at once) and 100 MB: below what it took
// when it streamed the covers from their files, before it judged each picture on the
// bytes it sends (81 to 445 MB more, 344 MB on an idle machine); holding every cover
// whole took over a gigabyte.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { linkSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { go, sleep, until, withConfig } from "./helpers/index.mjs";
import { programMemoryMb } from "./helpers/processes.mjs";

const ALBUMS = 50;
const SIDE = 3500;
// The most the program may grow by at its peak, this page opened: the pictures it holds
// at once and the web view's own buffers.
const PEAK_MB = 64 + 100;

let app;
let music;

before(async () => {
  music = tempDir("sonavel-e2e-artist-covers-");
  // One noise picture, named in every album's folder (hard links: no disk per album).
  const cover = join(music, "noise.jpg");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    `nullsrc=s=${SIDE}x${SIDE},format=rgb24,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'`,
    "-frames:v", "1", "-qmin", "1", "-q:v", "1", cover]);
  // One ffmpeg for all the tracks: a second of tone per album, each its own album tags.
  const outputs = [];
  for (let i = 0; i < ALBUMS; i++) {
    const album = `Album ${String(i).padStart(2, "0")}`;
    const folder = join(music, album);
    mkdirSync(folder);
    linkSync(cover, join(folder, "cover.jpg"));
    outputs.push("-map", "0", "-metadata", `title=Song ${i}`, "-metadata", "artist=Painter",
      "-metadata", "album_artist=Painter", "-metadata", `album=${album}`, "-metadata", `date=${1950 + i}`,
      join(folder, "song.ogg"));
  }
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "sine=frequency=440:duration=1", ...outputs]);
  rmSync(cover);
  app = await launch({ setup: withConfig('language = "en"', 'default_view = "Library"') });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  assert.equal(scan.value.track_count, ALBUMS, JSON.stringify(scan.value));
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

// Album `i`'s cover, whichever way the page shows it (drawn down into a canvas, or as
// an image at its own size): "shown", "broken", "loading" or "none" (no picture yet).
const coverState = (i) => `(() => {
  const block = document.querySelectorAll("[data-track-group]")[${i}];
  const canvas = block.querySelector('canvas[role="img"]:not([hidden])');
  if (canvas !== null && canvas.width > 0) return "shown";
  const image = block.querySelector("img[alt]:not([hidden])");
  if (image === null) return "none";
  if (!image.complete) return "loading";
  return image.naturalWidth === ${SIDE} && image.naturalHeight === ${SIDE} ? "shown" : "broken";
})()`;

test("an artist of 50 albums with 10 MB covers: every cover shown, the program's peak within its budget", async (t) => {
  await sleep(1500);
  const start = programMemoryMb(app);
  // The peak from here on (the start-up's may have been higher).
  try {
    writeFileSync(`/proc/${start.pid}/clear_refs`, "5");
  } catch {
    // not allowed here: the peak since the start then bounds it, which is no lower
  }
  const began = Date.now();
  await go(app, "#/artists/Painter");
  await until(app, `document.querySelectorAll("[data-track-group]").length === ${ALBUMS}`, 20000, "the album blocks");
  // The page down, an album at a time: each cover comes as its album comes into sight.
  let most = start.resident;
  for (let i = 0; i < ALBUMS; i++) {
    await app.driver.executeScript(
      `document.querySelectorAll("[data-track-group]")[${i}].scrollIntoView({ block: "start" });`);
    let state;
    try {
      await app.waitFor(async () => {
        most = Math.max(most, programMemoryMb(app).resident);
        state = await app.driver.executeScript(`return ${coverState(i)};`);
        return state === "shown";
      }, 30000, `album ${i}'s cover`);
    } catch (e) {
      throw new Error(`${e.message} (${state})\n${app.output().slice(-3000)}`);
    }
  }
  const seconds = (Date.now() - began) / 1000;
  await sleep(1000);
  const end = programMemoryMb(app);
  const grown = Math.max(end.peak, most) - start.resident;
  t.diagnostic(`program ${start.resident.toFixed(0)} MB before, peak ${Math.max(end.peak, most).toFixed(0)} MB ` +
    `(+${grown.toFixed(0)} MB), ${end.resident.toFixed(0)} MB after; every cover shown in ${seconds.toFixed(1)} s`);
  assert.ok(grown <= PEAK_MB, `the program grew by ${grown.toFixed(0)} MB at its peak`);
});
