// A 7200² cover (52 megapixels, a record sleeve scanned at 600 dpi) costs the
// window what no cover does: while its track plays, shown in the playing bar,
// beside its album on the artist's page and in the rows of the open queue,
// with a command sent from the page every 100 ms, the frames over 50 ms, the
// web process's CPU and the commands' answers stay near the figures of a track
// without a cover in the library view, measured in the same program just
// before (a busy machine moves both). The web process does not keep the
// decoded picture (200 MB): the media session describes the track with a
// small copy.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, go, makeTone, sleep, until, withConfig } from "./helpers/index.mjs";
import { webProcessMb } from "./helpers/processes.mjs";
import { describeSmoothness, makeCoverPicture, measureSmoothness } from "./helpers/smoothness.mjs";

const MEASURE_MS = 6000;
// Time for the cover to settle once shown, before the measurement.
const SETTLE_MS = 1000;

let app;
let music;
let tracks;

before(async () => {
  music = tempDir("sonavel-e2e-playing-cover-");
  makeTone(join(music, "plain", "track.ogg"), { seconds: 120, tags: { title: "Plain", album: "No cover" } });
  for (const n of [1, 2, 3]) {
    makeTone(join(music, "scanned", `track${n}.ogg`), {
      seconds: 120, frequency: 400 + 50 * n, tags: { title: `Scanned ${n}`, album: "Scan", artist: "Band", album_artist: "Band", track: n },
    });
  }
  makeCoverPicture(join(music, "scanned", "cover.jpg"), 7200);
  app = await launch({ setup: withConfig('language = "en"') });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  await until(app, `${PLAYER} !== undefined`, 20000, "the player");
  await app.driver.manage().setTimeouts({ script: MEASURE_MS + 20000 });
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

/** Plays the tracks titled `titles` from the first, shows `more` (a function), waits for `covers` covers, measures. */
async function measurePlaying(titles, covers, more = async () => {}) {
  const queue = titles.map((title) => tracks.find((t) => t.title === title));
  await app.driver.executeScript(`${PLAYER}.start(arguments[0], arguments[0][0].id, { type: "library" });`, queue);
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`, 20000, `${titles[0]} playing`);
  await more();
  // The pictures shown, whichever way the page draws them.
  await until(app, `[...document.querySelectorAll('canvas[role="img"]:not([hidden]), img[alt]:not([hidden])')]
    .filter((e) => e.localName === "canvas" || (e.complete && e.naturalWidth > 0)).length >= ${covers}`, 30000, `${covers} covers shown`);
  // And the media session's artwork made: nothing of the cover is left to do.
  if (covers > 0) await until(app, "navigator.mediaSession?.metadata?.artwork?.length === 1", 30000, "the media session's artwork");
  await sleep(SETTLE_MS);
  const figures = await measureSmoothness(app, { ms: MEASURE_MS });
  return { ...figures, mb: webProcessMb(app) };
}

test("a 7200² cover in the playing bar, the artist's page and the queue: frames, CPU and answers near those without", async (t) => {
  const plain = await measurePlaying(["Plain"], 0);
  // The bar, the album beside its tracks, and the two rows of the queue.
  const scanned = await measurePlaying(["Scanned 1", "Scanned 2", "Scanned 3"], 4, async () => {
    await go(app, "/artists/Band");
    await until(app, `document.querySelector('[data-track-group]') !== null`, 20000, "the artist's page");
    await app.driver.executeScript(`document.querySelector('header button[aria-label="Queue"]').click();`);
    await until(app, `document.querySelector('[role="dialog"]') !== null`, 20000, "the queue open");
  });
  t.diagnostic(`no cover: ${describeSmoothness(plain)}; web process ${plain.mb.toFixed(0)} MB`);
  t.diagnostic(`7200² cover: ${describeSmoothness(scanned)}; web process ${scanned.mb.toFixed(0)} MB`);
  // A busy machine gives a few long frames to either; the cover's cost was one every time update (4 a second).
  assert.ok(scanned.longFrames <= 2 * plain.longFrames + 6,
    `frames over 50 ms: ${scanned.longFrames} with the cover, ${plain.longFrames} without`);
  assert.ok(scanned.cpu <= Math.max(1.5 * plain.cpu, plain.cpu + 0.08),
    `web process: ${(scanned.cpu * 100).toFixed(0)} % of a core with the cover, ${(plain.cpu * 100).toFixed(0)} % without`);
  assert.ok(scanned.median <= 1.5 * plain.median + 5,
    `median answer: ${scanned.median.toFixed(0)} ms with the cover, ${plain.median.toFixed(0)} ms without`);
  assert.ok(scanned.mb - plain.mb < 100, `the web process: ${scanned.mb.toFixed(0)} MB with the cover, ${plain.mb.toFixed(0)} MB without`);
  const artwork = await app.driver.executeScript("return navigator.mediaSession?.metadata?.artwork?.map((a) => a.src) ?? null;");
  assert.ok(artwork?.length === 1 && artwork[0].startsWith("data:image/jpeg;base64,") && artwork[0].length < 256 * 1024,
    `the media session's artwork: ${JSON.stringify(artwork?.map((src) => `${src.slice(0, 40)}… (${src.length})`))}`);
});
