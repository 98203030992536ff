// A FLAC whose leading metadata holds three pictures of 14.5 MB each, chosen
// right after a small track that is playing, again and again in the real window
// with the stream server on: each play must start (its position advance)
// within the bound. A play sounds once its position has advanced 0.25 s while
// playing. Printed: how many of the plays sounded, and the time to the first
// sound of those that did. A start that stalls is loaded again by the player
// (lib/playStart.ts); such plays are marked.
//
// Run: SONAVEL_BIN=build/sonavel dbus-run-session -- xvfb-run -a node bench/picture_flac_bench.mjs [plays]
// (STREAM=off: the same with the stream server off; START_LIMIT_MS: the bound, 30 s;
// BUSY=1: every core kept busy by a busy loop of its own for the whole run.)
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { launch, tempDir } from "../e2e/harness.js";
import { PLAYER, makePicturesFlac, makeTone, playUntilSounding, until, withConfig } from "../e2e/helpers/index.mjs";

const PLAYS = Number(process.argv[2] ?? 40);
// The longest a play may legitimately take: the player's start bound (20 s) and three
// reloads after 3 s of standing still each, with a margin.
const START_LIMIT_MS = Number(process.env.START_LIMIT_MS ?? 20000 + (3 + 1) * 3000 + 10000);
const stream = process.env.STREAM !== "off";
const busy = process.env.BUSY === "1";
// How far the position must advance while playing for a play to count as sounding.
const SOUNDING_S = 0.25;

const music = tempDir("sonavel-bench-pictures-");
makeTone(join(music, "small.ogg"), { seconds: 60, frequency: 330, tags: { title: "Small" } });
makePicturesFlac(join(music, "pictures.flac"), { seconds: 60, title: "Pictures FLAC" });

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// One busy loop per core, each ended by its own id when the bench ends.
const loops = busy
  ? Array.from({ length: availableParallelism() }, () => spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }))
  : [];
const endLoops = () => {
  for (const loop of loops) if (loop.exitCode === null && loop.signalCode === null) loop.kill("SIGKILL");
};
process.on("exit", endLoops);

const app = await launch({ setup: withConfig('language = "en"', `audio_stream_server = ${stream}`) });
try {
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  if (!scan.ok || scan.value.track_count !== 2) throw new Error(`the scan: ${JSON.stringify(scan)}`);
  const tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  const small = tracks.findIndex((t) => t.path.endsWith("small.ogg"));
  const flac = tracks.findIndex((t) => t.path.endsWith("pictures.flac"));
  await until(app, `${PLAYER} !== undefined`, 20000, "the player");
  await app.driver.manage().setTimeouts({ script: START_LIMIT_MS + 10000 });
  await app.driver.executeScript(`${PLAYER}.setQueue(arguments[0]);`, tracks);
  const started = [];
  const stuck = [];
  for (let play = 0; play < PLAYS; play++) {
    await app.driver.executeScript(`${PLAYER}.startFromQueue(arguments[0]);`, small);
    await until(app, `${PLAYER}.getQueueCursor() === ${small} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.2`, 20000, "the small track playing");
    const result = await playUntilSounding(app, flac, START_LIMIT_MS, SOUNDING_S);
    if (result.ms !== undefined) started.push(result.ms);
    else stuck.push(result);
    console.log(`[${Date.now() % 10000000}] play ${play + 1}: ${result.ms !== undefined ? `started after ${result.ms.toFixed(0)} ms${result.loads > 1 ? ` (loaded ${result.loads} times)` : ""}` : JSON.stringify(result)}`);
  }
  console.log(`== ${PLAYS} plays of a FLAC with three 14.5 MB pictures after a small track, stream server ${stream ? "on" : "off"}${busy ? `, ${loops.length} cores busy` : ", idle"}: ` +
    `${started.length} sounded (median ${started.length ? median(started).toFixed(0) : "-"} ms), ${stuck.length} did not within ${START_LIMIT_MS / 1000} s`);
  if (stuck.length > 0) process.exitCode = 1;
} finally {
  endLoops();
  await app.stop();
  rmSync(music, { recursive: true, force: true });
}
