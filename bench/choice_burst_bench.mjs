// Choices faster than the player can open them, in the real window: a queue of
// 12 small OGG files and three files with large embedded pictures (an MP3 with
// a 20 MB picture, a FLAC with three of 14.5 MB, an M4A with a 20 MB cover);
// four bursts of 200 choices from the page (`startFromQueue`), 5 ms apart and
// with random gaps of 0 to 10 ms in turn, with the stream server off and on,
// each in a fresh program.
// Printed per burst: the page's time for the burst (from the first choice to
// the last as the page's timers ran them; 200 x 5 ms is about 1 s when nothing
// holds the page up), how long after the last choice that choice plays, and
// whether what plays is that choice's own source (on the stream road the
// element's URL names the track; on both roads each file has its own length),
// how long a command takes right after the burst, the files opened for the
// element and the sources it was given, native and web-process RSS 20 s after
// the burst against before it, and the music files the web process still
// holds. Per road: native RSS after the last burst against after the first.
// With BURST_DUMP=DIR, the native process's smaps and its allocator's malloc_info
// (through gdb) are written to DIR after each burst; BURST_ROADS=off or on runs one road.
//
// Run: SONAVEL_BIN=build/sonavel dbus-run-session -- xvfb-run -a node bench/choice_burst_bench.mjs
import { readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { launch, tempDir } from "../e2e/harness.js";
import { PLAYER, makeNoisePicture, makeTone, random, sleep, until, withConfig } from "../e2e/helpers/index.mjs";
import { processesOf } from "../e2e/helpers/processes.mjs";

const CHOICES = 200;
const BURSTS = 4;
const GOAL_PAGE_MS = 3000;
const GOAL_PLAYING_MS = 2000;
const GOAL_ANSWER_MS = 1000;
const GOAL_RSS_MB = 150;
// How far the element's length may be from the chosen file's own.
const LENGTH_SLACK_S = 0.5;
// The wait for the last choice to play is bounded: a page frozen for minutes is reported as such.
const PLAYING_LIMIT_MS = 90000;
const SETTLE_MS = 20000;
// A warm-up play that has not started by then is chosen again, that many times in all.
const WARM_UP_LIMIT_MS = 30000;
const WARM_UP_ATTEMPTS = 3;
// A burst (with the wait for its last choice) that has not ended by then is reported as a frozen page.
const BURST_LIMIT_MS = 180000;

const music = tempDir("sonavel-bench-burst-");
const pictures = tempDir("sonavel-bench-burst-pictures-");
// Each file has its own length, so the element's tells which one it plays.
for (let i = 0; i < 12; i++) {
  makeTone(join(music, `small${String(i).padStart(2, "0")}.ogg`), { seconds: 60 + i, frequency: 300 + 20 * i, tags: { title: `Small ${i}` } });
}
// Pictures of noise do not compress.
const big = makeNoisePicture(join(pictures, "big.png"), { width: 2600, height: 2600 });
const three = [1, 2, 3].map((seed) => makeNoisePicture(join(pictures, `p${seed}.png`), { width: 2200, height: 2200, seed }));
makeTone(join(music, "picture.mp3"), { seconds: 75, pictures: [big], tags: { title: "Picture MP3" } });
makeTone(join(music, "pictures.flac"), { seconds: 80, pictures: three, tags: { title: "Pictures FLAC" } });
makeTone(join(music, "picture.m4a"), { seconds: 85, pictures: [big], tags: { title: "Picture M4A" } });
rmSync(pictures, { recursive: true, force: true });

const rssMb = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, "latin1").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]) / 1024;
};

/** The music files the process holds open, by name. */
const heldFiles = (pid) =>
  readdirSync(`/proc/${pid}/fd`).flatMap((fd) => {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      return target.startsWith(music) ? [target.slice(music.length + 1)] : [];
    } catch {
      return []; // closed meanwhile
    }
  });

/**
 * Runs one burst in the page; resolves to its figures as the page measured
 * them, or to { frozen: true } when the page has not finished within the limit.
 */
async function burst(app, gaps, last, track) {
  await app.driver.executeScript(`
    const [gaps, last, limit, track, slack] = arguments;
    const player = ${PLAYER};
    const audio = player.audio;
    const counts = window.__burstCounts;
    for (const key of Object.keys(counts)) counts[key] = 0;
    window.__burst = null;
    const start = performance.now();
    let i = 0;
    const choose = () => {
      player.startFromQueue(i === gaps.length ? last : (i * 7919) % player.getQueue().length).catch(() => {});
      if (i === gaps.length) return settled(performance.now());
      setTimeout(choose, gaps[i++]);
    };
    const settled = (end) => {
      const check = () => {
        const playing = player.getQueueCursor() === last && !audio.paused && audio.currentTime > 0 && audio.readyState >= 2;
        const waited = performance.now() - end;
        if (playing || waited > limit) {
          // What sounds is the last choice's own source, not only the cursor on it.
          const named = audio.src.includes("/stream?") ? audio.src.endsWith("track_id=" + encodeURIComponent(track.id)) : null;
          const own = playing && named !== false && Math.abs(audio.duration - track.duration) <= slack;
          window.__burst = { pageMs: end - start, playingMs: playing ? waited : null, own, named, length: audio.duration, ...counts };
          return;
        }
        setTimeout(check, 20);
      };
      check();
    };
    choose();`, gaps, last, PLAYING_LIMIT_MS, track, LENGTH_SLACK_S);
  const deadline = Date.now() + BURST_LIMIT_MS;
  while (Date.now() < deadline) {
    try {
      const figures = await app.driver.executeScript("return window.__burst;");
      if (figures) return figures;
    } catch {
      // the page did not answer within the script limit: still busy
    }
    await sleep(200);
  }
  return { frozen: true };
}

async function run(stream) {
  const app = await launch({ setup: withConfig('language = "en"', `audio_stream_server = ${stream}`) });
  const rows = [];
  try {
    await app.invoke("plugin:app-menu|show_window");
    const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
    if (!scan.ok || scan.value.track_count !== 15) throw new Error(`the scan: ${JSON.stringify(scan)}`);
    const tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
    await until(app, `${PLAYER} !== undefined`, 20000, "the player");
    await app.driver.manage().setTimeouts({ script: 30000 });
    // Counts the files opened for the element (each is handed over by the
    // web-process extension's function) and the sources the element is given.
    await app.driver.executeScript(`
      const counts = (window.__burstCounts = { opens: 0, sources: 0 });
      const take = window.__SONAVEL_FILE__;
      if (take) window.__SONAVEL_FILE__ = Object.assign((...args) => (counts.opens++, take(...args)), take);
      const audio = ${PLAYER}.audio;
      const src = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "src");
      Object.defineProperty(audio, "src", { configurable: true, get: () => src.get.call(audio), set: (v) => (counts.sources++, src.set.call(audio, v)) });
      ${PLAYER}.setQueue(arguments[0]);`, tracks);
    // Each kind of file played once first: the media stack's first use is no part of a burst.
    // A play that does not start is chosen again (and counted), so the bursts still run.
    const stalls = [];
    for (const name of ["small00.ogg", "picture.mp3", "pictures.flac", "picture.m4a"]) {
      const index = tracks.findIndex((t) => t.path.endsWith(name));
      for (let attempt = 1; ; attempt++) {
        await app.driver.executeScript(`${PLAYER}.startFromQueue(arguments[0]);`, index);
        try {
          await until(app, `${PLAYER}.getQueueCursor() === ${index} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.2`, WARM_UP_LIMIT_MS, `${name} playing`);
          break;
        } catch (error) {
          stalls.push(name);
          if (attempt === WARM_UP_ATTEMPTS) throw error;
        }
      }
    }
    if (stalls.length > 0) rows.stalls = stalls;
    await app.driver.executeScript(`${PLAYER}.pause();`);
    await sleep(5000);
    const [native] = processesOf(app.configHome, "sonavel").filter((pid) => !readFileSync(`/proc/${pid}/cmdline`, "latin1").includes("WebKit"));
    const [web] = processesOf(app.configHome, "WebKitWebProcess");
    const next = random(stream ? 7 : 11);
    for (let n = 0; n < BURSTS; n++) {
      const even = n % 2 === 0;
      const shape = `${n + 1}: ${even ? "5 ms apart" : "random 0-10 ms"}`;
      const gaps = Array.from({ length: CHOICES - 1 }, () => (even ? 5 : Math.floor(next() * 11)));
      const before = { native: rssMb(native), web: rssMb(web) };
      // The last choice: a file with large pictures, the hardest to open.
      const last = tracks.findIndex((t) => t.path.endsWith(even ? "pictures.flac" : "picture.m4a"));
      const figures = await burst(app, gaps, last, tracks[last]);
      // A command right after the burst: the native side must not be held up by it.
      const roundTrip = Date.now();
      await app.invoke("plugin:database|get_all_playlists", {}).catch(() => {});
      figures.answerMs = Date.now() - roundTrip;
      await sleep(SETTLE_MS);
      if (process.env.BURST_DUMP) {
        const base = `${process.env.BURST_DUMP}/${stream ? "on" : "off"}-${n + 1}`;
        writeFileSync(`${base}.smaps`, readFileSync(`/proc/${native}/smaps`, "latin1"));
        try {
          execFileSync("gdb", ["-p", String(native), "-batch", "-ex", `call (int)malloc_info(0, (void*)fopen("${base}.xml", "w"))`, "-ex", "call (int)fflush(0)"], { stdio: "ignore" });
        } catch {}
      }
      figures.native = rssMb(native) - before.native;
      figures.web = rssMb(web) - before.web;
      figures.nativeMb = rssMb(native);
      figures.webMb = rssMb(web);
      figures.held = heldFiles(web);
      figures.playing = tracks[last].path.slice(music.length + 1);
      figures.duration = tracks[last].duration;
      rows.push([shape, figures]);
      // A page that froze holds up the next burst too: it is not run.
      if (figures.frozen) break;
      await app.driver.executeScript(`${PLAYER}.pause();`);
    }
  } finally {
    await app.stop();
  }
  return rows;
}

const mark = (ok) => (ok ? "ok" : "MISSED");
try {
  console.log(`== ${CHOICES} choices in a burst over 12 small OGG files and 3 with large pictures`);
  for (const stream of (process.env.BURST_ROADS ?? "off,on").split(",").map((r) => r === "on")) {
    const rows = await run(stream);
    if (rows.stalls) {
      console.log(`stream server ${stream ? "on " : "off"}: warm-up plays that did not start within ${WARM_UP_LIMIT_MS / 1000} s ` +
        `and were chosen again: ${rows.stalls.join(", ")}`);
    }
    for (const [shape, f] of rows) {
      const name = `stream server ${stream ? "on " : "off"}, burst ${shape}`;
      if (f.frozen) {
        console.log(`${name}: the page did not end the burst within ${BURST_LIMIT_MS / 1000} s (goal ${GOAL_PAGE_MS} ms: MISSED); ` +
          `a command answered ${f.answerMs} ms after; RSS ${SETTLE_MS / 1000} s later: native +${f.native.toFixed(0)} MB, ` +
          `web +${f.web.toFixed(0)} MB; files held by the web process: ${f.held.length}`);
        continue;
      }
      const playing = f.playingMs === null ? `not within ${PLAYING_LIMIT_MS / 1000} s` : `${f.playingMs.toFixed(0)} ms`;
      const heldOk = f.held.every((h) => h === f.playing);
      console.log(`${name}: page ${f.pageMs.toFixed(0)} ms (goal ${GOAL_PAGE_MS}: ${mark(f.pageMs <= GOAL_PAGE_MS)}), ` +
        `last choice playing after ${playing} (goal ${GOAL_PLAYING_MS}: ${mark(f.playingMs !== null && f.playingMs <= GOAL_PLAYING_MS)}), ` +
        `its own source: ${f.named === null ? "" : `URL ${f.named ? "names it" : "names ANOTHER track"}, `}` +
        `length ${Number.isFinite(f.length) ? f.length.toFixed(1) : f.length} s of ${f.duration.toFixed(1)} (${mark(f.own)}), ` +
        `a command answered ${f.answerMs} ms after (goal ${GOAL_ANSWER_MS}: ${mark(f.answerMs <= GOAL_ANSWER_MS)})`);
      console.log(`    ${stream ? "" : `${f.opens} files opened, `}${f.sources} sources given to the element; ` +
        `RSS ${SETTLE_MS / 1000} s later: native ${f.native >= 0 ? "+" : ""}${f.native.toFixed(0)} MB (now ${f.nativeMb.toFixed(0)}), ` +
        `web ${f.web >= 0 ? "+" : ""}${f.web.toFixed(0)} MB (now ${f.webMb.toFixed(0)}) ` +
        `(goal within ${GOAL_RSS_MB}: ${mark(Math.abs(f.native) <= GOAL_RSS_MB && Math.abs(f.web) <= GOAL_RSS_MB)}); ` +
        `files held by the web process: ${f.held.length === 0 ? "none" : f.held.join(", ")} (${mark(heldOk)})`);
    }
    const ran = rows.filter(([, f]) => !f.frozen);
    if (ran.length === BURSTS) {
      const first = ran[0][1].nativeMb;
      const lastMb = ran[BURSTS - 1][1].nativeMb;
      const grown = lastMb - first;
      console.log(`stream server ${stream ? "on " : "off"}: native RSS after ${BURSTS} bursts ${lastMb.toFixed(0)} MB, after the first ` +
        `${first.toFixed(0)} MB: ${grown >= 0 ? "+" : ""}${grown.toFixed(0)} MB (goal within ${GOAL_RSS_MB}: ${mark(grown <= GOAL_RSS_MB)})`);
    } else {
      console.log(`stream server ${stream ? "on " : "off"}: ${ran.length} of ${BURSTS} bursts ran: native RSS over the bursts not measured (MISSED)`);
    }
  }
} catch (e) {
  console.log(`benchmark failed: ${e.message}`);
  process.exitCode = 1;
} finally {
  rmSync(music, { recursive: true, force: true });
}
