// With the stream server on, a FLAC whose header holds three pictures of
// 14.5 MB sounds every time it is chosen after a small track: its position
// advances 0.25 s while playing. The web view sometimes leaves such a start
// standing, shown as playing, at its first position or a few milliseconds on,
// with no error; the player loads the stalled source again where it stood (a
// reload can stall too, more rarely), and it plays. A start that happens
// rarely: the file is chosen several times. A play step that fails prints the
// page's state and the program's output at once.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makePicturesFlac, makeTone, playUntilSounding, until, withConfig } from "./helpers/index.mjs";

const PLAYS = 15;
// The longest a play may legitimately take to sound: a start standing still for 3 s
// (STALL_MS) is loaded again, at most three times (MAX_RELOADS), the last reload
// playing; each load may take up to the player's start bound (START_LIMIT_MS, 20 s)
// in all before its header, and a few seconds of margin. A start that stands after
// its last reload ends in the player's error road well before this, and is counted
// as a failure as soon as it does.
const START_BOUND_MS = 20000 + (3 + 1) * 3000 + 10000;
// How far the position must advance while playing for a play to count as sounding.
const SOUNDING_S = 0.25;

let app;
let music;
let small;
let flac;

before(async () => {
  music = tempDir("sonavel-e2e-stream-start-");
  makeTone(join(music, "small.ogg"), { seconds: 30, tags: { title: "Small" } });
  makePicturesFlac(join(music, "pictures.flac"), { seconds: 30, title: "Pictures FLAC" });

  app = await launch({ setup: withConfig('language = "en"', "audio_stream_server = true") });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  const tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  small = tracks.findIndex((t) => t.path.endsWith("small.ogg"));
  flac = tracks.findIndex((t) => t.path.endsWith("pictures.flac"));
  await until(app, `${PLAYER} !== undefined`, 20000, "the player");
  await app.driver.manage().setTimeouts({ script: START_BOUND_MS + 10000 });
  await app.driver.executeScript(`${PLAYER}.setQueue(arguments[0]);`, tracks);
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

// How much of the program's output a failed step prints: its end, where the failure is.
const OUTPUT_LINES = 300;

/** What the page showed: the player's track and queue place, the audio element, any message shown. */
async function pageState() {
  try {
    return await app.driver.executeScript(`
      const player = ${PLAYER};
      const audio = player.audio;
      const ranges = (r) => Array.from({ length: r.length }, (_, i) => [r.start(i), r.end(i)]);
      return {
        track: player.getTrack()?.path ?? null,
        queueCursor: player.getQueueCursor(),
        playerPaused: player.isPaused(),
        audio: {
          src: audio.currentSrc || audio.src, readyState: audio.readyState, networkState: audio.networkState,
          paused: audio.paused, seeking: audio.seeking, ended: audio.ended, currentTime: audio.currentTime,
          duration: audio.duration, buffered: ranges(audio.buffered), played: ranges(audio.played),
          error: audio.error && { code: audio.error.code, message: audio.error.message },
        },
        shown: [...document.querySelectorAll('[role="status"], [role="alert"]')].map((e) => e.textContent).filter(Boolean),
      };`);
  } catch (e) {
    return `not readable: ${e.message}`;
  }
}

/** Prints, for a play step that failed, what it saw, the page's state and the end of the program's output. */
async function reportFailedStep(step, seen) {
  const state = await pageState();
  const output = app.output().split("\n").slice(-OUTPUT_LINES).join("\n");
  process.stderr.write(
    `--- ${step} failed: ${typeof seen === "string" ? seen : JSON.stringify(seen)}\n` +
      `page state: ${JSON.stringify(state, null, 2)}\n` +
      `--- the program's output (its last ${OUTPUT_LINES} lines) ---\n${output}\n--- end of ${step} ---\n`,
  );
}

/** Runs a play step; one that throws prints the page's state and the program's output first. */
async function step(name, body) {
  try {
    return await body();
  } catch (e) {
    await reportFailedStep(name, e.message);
    throw e;
  }
}

test(`a FLAC with three large pictures, chosen ${PLAYS} times after a small track, starts every time`, async () => {
  const stalls = [];
  for (let play = 1; play <= PLAYS; play++) {
    await step(`play ${play}: the small track`, async () => {
      await app.driver.executeScript(`${PLAYER}.startFromQueue(arguments[0]);`, small);
      await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.2`, 20000, "the small track playing");
    });
    const result = await step(`play ${play}: the FLAC`, () => playUntilSounding(app, flac, START_BOUND_MS, SOUNDING_S));
    if (result.ms === undefined) {
      stalls.push({ play, ...result });
      await reportFailedStep(`play ${play}: the FLAC`, result);
    }
  }
  assert.deepEqual(stalls, [], `plays that did not start within ${START_BOUND_MS / 1000} s (each printed above with the page's state and the program's output)`);
});
