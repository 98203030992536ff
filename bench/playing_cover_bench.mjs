// What a large cover costs the window while its track plays: one program, five
// albums of three tracks, each in a folder of its own with its cover beside it
// (none, a 3000² JPEG, a 5000² JPEG, a 7200² JPEG of 52 megapixels, a still
// 8000² GIF at the 64-megapixel bound). Each album is played from its first
// track in the library view, its cover given time to show, then for 15 s a
// command is sent from the page every 100 ms; the two largest are measured
// again with their artist's page and the queue open (the cover beside the
// album and in the queue's rows too). Printed per row: the median and slowest
// answer (from when the command was due), the animation frames over 50 ms,
// the web process's CPU and memory, how long the bar's cover took to show;
// then each row against the row without a cover (goal: the 7200² and 8000²
// rows within 1.5x of it).
//
// Run: SONAVEL_BIN=build/sonavel dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/playing_cover_bench.mjs
// (COVER_ROUNDS=n: each row measured n times, rows in turn, the best kept; default 1.)
import { rmSync } from "node:fs";
import { join } from "node:path";
import { loadavg } from "node:os";
import { launch, tempDir } from "../e2e/harness.js";
import { PLAYER, go, makeTone, sleep, until, withConfig } from "../e2e/helpers/index.mjs";
import { webProcessMb } from "../e2e/helpers/processes.mjs";
import { describeSmoothness, makeCoverPicture, measureSmoothness } from "../e2e/helpers/smoothness.mjs";

const MEASURE_MS = 15000;
const GOAL_RATIO = 1.5;
const ROUNDS = Number(process.env.COVER_ROUNDS ?? 1);
// Time for the covers to be looked up, read and shown before the measurement starts.
const SHOW_MS = 4000;

const covers = [
  ["no cover", null],
  ["3000² JPEG", ["cover.jpg", 3000]],
  ["5000² JPEG", ["cover.jpg", 5000]],
  ["7200² JPEG", ["cover.jpg", 7200]],
  ["still 8000² GIF", ["cover.gif", 8000]],
];
// Rows: a cover, and whether its artist's page and the queue are open too.
const rowsToMeasure = [
  ...covers.map(([name]) => [name, false]),
  ["7200² JPEG", true],
  ["still 8000² GIF", true],
];
const rowName = ([cover, views]) => (views ? `${cover}, artist's page and queue open` : cover);

const music = tempDir("sonavel-bench-cover-");
covers.forEach(([name, picture], i) => {
  const folder = join(music, `album${i}`);
  for (const n of [1, 2, 3]) {
    makeTone(join(folder, `track${n}.ogg`), {
      seconds: 240, frequency: 300 + 40 * i + 10 * n,
      tags: { title: `Track ${i}.${n}`, album: name, artist: `Artist ${i}`, album_artist: `Artist ${i}`, track: n },
    });
  }
  if (picture) makeCoverPicture(join(folder, picture[0]), picture[1]);
});

/** Plays the album `name` from its first track, with its artist's page and the queue open when `views`. */
async function show(app, tracks, [name, views]) {
  const album = tracks.filter((t) => t.album === name).sort((a, b) => a.track_no - b.track_no);
  await go(app, "/library");
  await app.driver.executeScript(`${PLAYER}.start(arguments[0], arguments[0][0].id, { type: "library" });`, album);
  const chosen = Date.now();
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`, 20000, `${name}: the track playing`);
  if (views) {
    await go(app, `/artists/${encodeURIComponent(album[0].album_artist)}`);
    await until(app, `document.querySelector('[data-track-group]') !== null`, 20000, "the artist's page");
    await app.driver.executeScript(`document.querySelector('header button[aria-label="Queue"]').click();`);
    await until(app, `document.querySelector('[role="dialog"]') !== null`, 20000, "the queue open");
  }
  if (name === "no cover") return null;
  // The bar's cover shown: a drawn canvas, or a loaded picture (as builds before the copy had it).
  await until(app, `(() => { const c = document.querySelector('header canvas[role="img"]:not([hidden])');
    const i = document.querySelector('header img[alt]:not([hidden])'); return c !== null || (i !== null && i.complete && i.naturalWidth > 0); })()`,
    30000, `${name}: the cover shown`);
  const shownMs = Date.now() - chosen;
  await until(app, "navigator.mediaSession?.metadata?.artwork?.length === 1", 30000, `${name}: the media session's artwork`);
  return shownMs;
}

const ratio = (value, base) => (base > 0 ? value / base : value > 0 ? Infinity : 1);
const app = await launch({ setup: withConfig('language = "en"') });
try {
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  if (!scan.ok || scan.value.track_count !== covers.length * 3) throw new Error(`the scan: ${JSON.stringify(scan)}`);
  const tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  await until(app, `${PLAYER} !== undefined`, 20000, "the player");
  await app.driver.manage().setTimeouts({ script: MEASURE_MS + 30000 });
  const rows = new Map(rowsToMeasure.map((row) => [rowName(row), []]));
  for (let round = 0; round < ROUNDS; round++) {
    for (const row of rowsToMeasure) {
      const shownMs = await show(app, tracks, row);
      await sleep(SHOW_MS);
      const load = loadavg()[0];
      const figures = await measureSmoothness(app, { ms: MEASURE_MS });
      rows.get(rowName(row)).push(figures);
      const web = webProcessMb(app);
      console.log(`${rowName(row)}: ${describeSmoothness(figures)}; ${shownMs === null ? "" : `cover shown ${shownMs} ms after the choice, `}` +
        `web process ${web.toFixed(0)} MB (load ${load.toFixed(1)})`);
      if (row[1]) await app.driver.executeScript(`document.querySelector('header button[aria-label="Queue"]').click();`);
    }
  }
  await app.driver.executeScript(`${PLAYER}.pause();`);
  const best = (name, key) => Math.min(...rows.get(name).map((row) => row[key]));
  const base = rowName(rowsToMeasure[0]);
  console.log(`== against the row without a cover (best of ${ROUNDS}), goal within ${GOAL_RATIO}x for 7200² and 8000²:`);
  for (const row of rowsToMeasure.slice(1)) {
    const name = rowName(row);
    const median = ratio(best(name, "median"), best(base, "median"));
    const slowest = ratio(best(name, "slowest"), best(base, "slowest"));
    const frames = best(name, "longFrames") - best(base, "longFrames");
    const cpu = ratio(best(name, "cpu"), best(base, "cpu"));
    const judged = name.includes("7200") || name.includes("8000");
    const ok = median <= GOAL_RATIO && cpu <= GOAL_RATIO && frames <= 2;
    console.log(`${name}: median answer ${median.toFixed(2)}x, slowest ${slowest.toFixed(2)}x, CPU ${cpu.toFixed(2)}x, ` +
      `frames over 50 ms ${frames >= 0 ? "+" : ""}${frames}` + (judged ? ` (${ok ? "ok" : "MISSED"})` : ""));
  }
} catch (e) {
  console.log(`benchmark failed: ${e.message}`);
  process.exitCode = 1;
} finally {
  await app.stop();
  rmSync(music, { recursive: true, force: true });
}
