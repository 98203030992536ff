// A new choice shows its own time from its first frame, with the stream server
// on: a 47 s FLAC whose header holds 43 MB of pictures (its header takes a
// while to read) chosen while a longer track plays at 65 s. Every animation
// frame of the playing bar from the choice until the new track plays is read:
// the first frame with the new title, and every one before its header is read,
// shows 00:00 of 00:47 and an empty progress line, never the last track's time.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makePicturesFlac, makeTone, until, withConfig } from "./helpers/index.mjs";

let app;
let music;
let long;
let short;

before(async () => {
  music = tempDir("sonavel-e2e-choice-time-");
  makeTone(join(music, "long.ogg"), { seconds: 120, tags: { title: "Long one" } });
  makePicturesFlac(join(music, "short.flac"), { seconds: 47, title: "Short one" });

  app = await launch({ setup: withConfig('language = "en"', "audio_stream_server = true") });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  const tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  long = tracks.findIndex((t) => t.title === "Long one");
  short = tracks.findIndex((t) => t.title === "Short one");
  assert.equal(tracks[short].duration, 47);
  await until(app, `${PLAYER} !== undefined`, 20000, "the player");
  await app.driver.manage().setTimeouts({ script: 40000 });
  await app.driver.executeScript(`${PLAYER}.setQueue(arguments[0]);`, tracks);
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

// What the playing bar shows, read in the page: found from its progress line (the
// header's one slider stepping by seconds), its row of elapsed time, title and length.
const READ_BAR = `
  const bar = () => {
    const slider = document.querySelector('header input[type="range"][step="1"]');
    if (slider === null) return null;
    const [elapsed, metas, total] = slider.parentElement.parentElement.firstElementChild.children;
    return { elapsed: elapsed.textContent, title: metas.firstElementChild.textContent, total: total.textContent, value: slider.value };
  };`;

test("a 47 s track chosen at 65 s of a longer one shows 00:00 of 00:47 from its first frame", async (t) => {
  await app.driver.executeScript(`${PLAYER}.startFromQueue(arguments[0]);`, long);
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`, 20000, "the long track playing");
  await app.driver.executeScript(`${PLAYER}.setCurrentTime(65);`);
  await until(app, `(() => { ${READ_BAR} return bar()?.elapsed === "01:05" && !${PLAYER}.audio.seeking; })()`, 20000,
    "the long track at 01:05");

  // Every frame from the choice until the new track has played half a second (bounded).
  const frames = await app.driver.executeAsyncScript(`
    const [index, done] = arguments;
    ${READ_BAR}
    const player = ${PLAYER};
    const audio = player.audio;
    const frames = [];
    const start = performance.now();
    const frame = () => {
      const shown = bar();
      frames.push({ ...shown, header: audio.readyState >= 1 && player.getQueueCursor() === index, time: audio.currentTime });
      const played = player.getQueueCursor() === index && !audio.paused && audio.currentTime > 0.5;
      if (played || performance.now() - start > 30000) done(frames);
      else requestAnimationFrame(frame);
    };
    player.startFromQueue(index).catch(() => {});
    requestAnimationFrame(frame);`, short);

  const own = frames.filter((f) => f.title === "Short one");
  const beforeHeader = own.filter((f) => !f.header);
  t.diagnostic(`${frames.length} frames, ${own.length} with the new title, ${beforeHeader.length} of them before its header was read`);
  assert.ok(own.length > 0, `the new track never showed: ${JSON.stringify(frames.slice(-3))}`);
  assert.deepEqual(
    { elapsed: own[0].elapsed, total: own[0].total, value: own[0].value },
    { elapsed: "00:00", total: "00:47", value: "0" },
    "the first frame with the new title",
  );
  const wrong = beforeHeader.filter((f) => f.elapsed !== "00:00" || f.value !== "0");
  assert.deepEqual(wrong, [], "frames before the new header was read that showed another time");
  // Nothing the new track shows ever comes from the last one's position.
  assert.ok(own.every((f) => f.elapsed < "00:05"), `times shown: ${[...new Set(own.map((f) => f.elapsed))].join(" ")}`);
});
