// From choosing a 100 MB file to its first sound, in the real window: with the
// stream server off (the audio element reads the file the program opened for it)
// next to the same with the stream server on (the audio element streams it over
// loopback HTTP), and the road without the program's web-process extension (the
// page fetches the file through the asset protocol into a blob). The first sound
// is the first timeupdate with the position past 0. Each road runs in a fresh
// program; the figure is the median of a few choices of the same file (the file
// is in the page cache for all but the first, for every road alike).
//
// Run: SONAVEL_BIN=build/sonavel dbus-run-session -- xvfb-run -a node bench/first_sound_bench.mjs
import { execFileSync } from "node:child_process";
import { rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "../e2e/harness.js";
import { PLAYER, until, withConfig } from "../e2e/helpers/index.mjs";

const BYTES = 100 * 1000 * 1000;
const ROUNDS = 5;
const GOAL_MS = 1000;
// Stream server off, before the element read the opened file itself: about 4 s
// per 100 MB read through the asset protocol (7 s when the extension read the
// file into the page, which then handed it to the element as a blob).
const BEFORE = "about 4000 ms";

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const music = tempDir("sonavel-bench-sound-");
const file = join(music, "long.flac");
// White noise hardly compresses: the output is cut at the size (a quarter of an hour of it).
execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
  "anoisesrc=color=white:amplitude=1:duration=900:sample_rate=44100", "-ac", "2", "-c:a", "flac", "-fs", String(BYTES),
  "-metadata", "title=Long", "-metadata", "artist=Bench", file]);

/**
 * Milliseconds from start() to the first sound, and to the file in the element
 * (its opening or read) when the stream server is off. `env`: the program's
 * extra environment.
 */
async function firstSounds(stream, env = {}) {
  const app = await launch({ setup: withConfig('language = "en"', `audio_stream_server = ${stream}`), env });
  try {
    await app.invoke("plugin:app-menu|show_window");
    const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
    if (!scan.ok || scan.value.track_count !== 1) throw new Error(`the scan: ${JSON.stringify(scan)}`);
    const [track] = (await app.invoke("plugin:database|get_all_tracks", {})).value;
    await until(app, `${PLAYER} !== undefined`, 20000, "the player");
    await app.driver.manage().setTimeouts({ script: 60000 });
    const rounds = [];
    for (let round = 0; round < ROUNDS; round++) {
      await app.driver.executeScript(`${PLAYER}.stop();`);
      await new Promise((r) => setTimeout(r, 500));
      rounds.push(await app.driver.executeAsyncScript(`
        const [track, done] = arguments;
        const player = ${PLAYER};
        const audio = player.audio;
        const start = performance.now();
        let read = null;
        const onLoad = () => { if (read === null && /^(blob|data):/.test(audio.src)) read = performance.now() - start; };
        const onTime = () => {
          if (audio.currentTime <= 0) return;
          audio.removeEventListener("timeupdate", onTime);
          audio.removeEventListener("loadstart", onLoad);
          done({ sound: performance.now() - start, read });
        };
        audio.addEventListener("loadstart", onLoad);
        audio.addEventListener("timeupdate", onTime);
        audio.addEventListener("error", () => done({ error: audio.error && audio.error.code }), { once: true });
        player.start([track], track.id, { type: "library" });`, track));
    }
    await app.driver.executeScript(`${PLAYER}.stop();`);
    const failed = rounds.filter((r) => r.error !== undefined);
    if (failed.length === rounds.length) throw new Error(`every choice failed (media error ${failed[0].error})`);
    return Object.assign(rounds.filter((r) => r.error === undefined), { failed: failed.length });
  } finally {
    await app.stop();
  }
}

try {
  console.log(`== first sound of a ${(statSync(file).size / 1e6).toFixed(0)} MB file (FLAC), median of ${ROUNDS} choices`);
  const on = await firstSounds(true);
  const off = await firstSounds(false);
  // The road before the extension read the file: without the extension the page
  // fetches the file through the asset protocol.
  const noExtension = tempDir("sonavel-bench-no-extension-");
  const fetched = await firstSounds(false, { SONAVEL_WEB_EXTENSIONS_DIR: noExtension }).finally(() =>
    rmSync(noExtension, { recursive: true, force: true }));
  const sound = (rounds) => median(rounds.map((r) => r.sound));
  const read = (rounds) => median(rounds.map((r) => r.read ?? 0));
  const offMs = sound(off);
  const row = (name, value, extra) => console.log(`${name.padEnd(44)} ${`${value.toFixed(0)} ms`.padStart(10)}   ${extra}`);
  row("stream server on", sound(on), "-");
  row("stream server off", offMs, `goal ${GOAL_MS} ms ${offMs <= GOAL_MS ? "ok" : "MISSED"}`);
  row("  of which opening the file for the element", read(off), "-");
  row("stream server off, fetched (the road before)", sound(fetched), `(taken before: ${BEFORE})`);
  row("  of which the file's read (asset protocol)", read(fetched), "-");
  const list = (rounds) => rounds.map((r) => r.sound.toFixed(0)).join(", ") + (rounds.failed ? `, ${rounds.failed} failed` : "");
  console.log(`  (off: ${list(off)} ms; fetched: ${list(fetched)} ms; on: ${list(on)} ms)`);
  if (off.failed + fetched.failed > 0) {
    console.log("  (a failed choice: the element reported a media error, which no figure counts)");
  }
} catch (e) {
  console.log(`benchmark failed: ${e.message}`);
  process.exitCode = 1;
} finally {
  rmSync(music, { recursive: true, force: true });
}
