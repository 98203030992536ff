// Choices faster than the player can open them (a held Next key, fast clicks
// through the queue), over files with large embedded pictures: while a track
// with a 20 MB cover plays, its cover in the desktop's media controls, a burst
// of choices through a queue that holds the large-picture files ends within
// moments, the page answers a command within a second after it, and the last
// choice's own source plays, with the stream server off and on; only the
// playing file stays open in the web process. And a
// desktop PlayPause during a long read on the page's own read road (no
// web-process extension) pauses: the web view sends it as "play", since the
// element is paused while the file is read.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeNoisePicture, makeTone, random, sleep, until, withConfig } from "./helpers/index.mjs";
import { filesHeldUnder } from "./helpers/processes.mjs";

let music;

before(() => {
  music = tempDir("sonavel-e2e-burst-");
  for (let i = 0; i < 6; i++) makeTone(join(music, `small${i}.ogg`), { seconds: 20, frequency: 300 + 40 * i, tags: { title: `Small ${i}` } });
  // Pictures of noise do not compress: 20 MB in an MP3's tag and in an M4A's cover, two of 14.5 MB in a FLAC.
  const pictures = tempDir("sonavel-e2e-burst-pictures-");
  const big = makeNoisePicture(join(pictures, "big.png"), { width: 2600, height: 2600 });
  const two = [1, 2].map((seed) => makeNoisePicture(join(pictures, `p${seed}.png`), { width: 2200, height: 2200, seed }));
  makeTone(join(music, "picture.mp3"), { seconds: 20, pictures: [big], tags: { title: "Picture MP3" } });
  makeTone(join(music, "pictures.flac"), { seconds: 20, pictures: two, tags: { title: "Pictures FLAC" } });
  makeTone(join(music, "picture.m4a"), { seconds: 20, pictures: [big], tags: { title: "Picture M4A" } });
  rmSync(pictures, { recursive: true, force: true });
});

after(() => {
  if (music) rmSync(music, { recursive: true, force: true });
});

async function scanned(app, folder, count) {
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [folder], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  const tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  assert.equal(tracks.length, count);
  await until(app, `${PLAYER} !== undefined`, 20000, "the player");
  return tracks;
}

/** Music files the web process holds open. */
const heldFiles = (app) => filesHeldUnder(app, music);

/** Resolves to `promise`'s value, or to `fallback` once `ms` have passed. */
function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, ms, fallback)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A page held up by a burst is reported as frozen once these have passed (a
// burst takes about a second of the page's time when nothing holds it up).
const BURST_LIMIT_MS = 30000;
const ANSWER_LIMIT_MS = 30000;
// The burst's page time: 150 choices at most 10 ms apart take about a second
// when each choice returns at once; a bound that holds on a busy machine.
const PAGE_LIMIT_MS = 10000;

for (const stream of [false, true]) {
  test(`a burst of choices ends with the last one playing and the page answering (stream server ${stream ? "on" : "off"})`, async (t) => {
    const app = await launch({ setup: withConfig('language = "en"', `audio_stream_server = ${stream}`) });
    try {
      const tracks = await scanned(app, music, 9);
      const at = (name) => tracks.findIndex((t) => t.path.endsWith(name));
      await app.driver.executeScript(`${PLAYER}.setQueue(arguments[0]);`, tracks);
      // A track with a 20 MB cover plays, its cover in the desktop's media controls, as a listener's would.
      const first = at("picture.m4a");
      await app.driver.executeScript(`${PLAYER}.startFromQueue(arguments[0]);`, first);
      await until(app, `${PLAYER}.getQueueCursor() === ${first} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3 &&
        navigator.mediaSession.metadata?.title === "Picture M4A" && navigator.mediaSession.metadata.artwork.length > 0`,
      60000, "the M4A playing with its cover in the media session");
      const last = at("pictures.flac");
      const next = random(3);
      const gaps = Array.from({ length: 149 }, () => Math.floor(next() * 11));
      // 150 choices from the page with 0 to 10 ms between them, through the whole
      // queue: every third one a file with large pictures. Answers the burst's page time.
      await app.driver.manage().setTimeouts({ script: BURST_LIMIT_MS + 60000 });
      const pageMs = await within(app.driver.executeAsyncScript(`
        const [gaps, last, done] = arguments;
        const player = ${PLAYER};
        const start = performance.now();
        let i = 0;
        const choose = () => {
          player.startFromQueue(i === gaps.length ? last : i % player.getQueue().length).catch(() => {});
          if (i === gaps.length) return done(Math.round(performance.now() - start));
          setTimeout(choose, gaps[i++]);
        };
        choose();`, gaps, last), BURST_LIMIT_MS, null);
      assert.ok(pageMs !== null, `the page had not ended the burst ${BURST_LIMIT_MS / 1000} s after it began`);
      t.diagnostic(`the burst took ${pageMs} ms of page time`);
      assert.ok(pageMs <= PAGE_LIMIT_MS, `the burst held up the page: ${pageMs} ms of page time`);
      // The page answers a command at once, while the last choice is on its way.
      const asked = Date.now();
      const answer = await within(app.invoke("plugin:database|get_all_playlists", {}), ANSWER_LIMIT_MS, null);
      const answered = Date.now() - asked;
      t.diagnostic(`a command answered ${answer === null ? `not within ${answered} ms` : `${answered} ms after it`}`);
      assert.ok(answer !== null, `the page had not answered a command ${ANSWER_LIMIT_MS / 1000} s after the burst (${pageMs} ms of page time)`);
      assert.equal(answer.ok, true, JSON.stringify(answer));
      assert.ok(answered < 1000, `the page answered a command ${answered} ms after the burst (${pageMs} ms of page time)`);
      // The last choice's own source plays, not only its place in the queue: the
      // stream server's URL names the track; a file opened for the element is its path.
      const source = stream ? `${PLAYER}.audio.src.endsWith("track_id=" + ${JSON.stringify(encodeURIComponent(tracks[last].id))})` : "true";
      await until(app, `${PLAYER}.getQueueCursor() === ${last} && ${source} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
        30000, "the last choice playing").catch(async (e) => {
        const state = await app.driver.executeScript(`const a = ${PLAYER}.audio; return JSON.stringify([${PLAYER}.getQueueCursor(), a.src.slice(0, 80), a.paused, a.currentTime, a.error && a.error.code]);`);
        throw new Error(`${e.message}: ${state}`);
      });
      if (!stream) {
        await app.waitFor(() => {
          const held = heldFiles(app);
          return held.length > 0 && held.every((path) => path === tracks[last].path);
        }, 10000, "the last choice's file, and only it, open in the web process for the playing element");
      }
    } finally {
      await app.stop();
    }
  });
}

const gdbus = (...args) => execFileSync("gdbus", ["call", "--session", ...args], { encoding: "utf8" }).trim();

function mprisPlayer() {
  const names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames");
  return names.match(/'(org\.mpris\.MediaPlayer2\.[^']+)'/)?.[1];
}

test("a desktop PlayPause during a long read on the page's own read road pauses, and the read file stays paused", async () => {
  const long = tempDir("sonavel-e2e-burst-long-");
  const noExtension = tempDir("sonavel-e2e-burst-no-extension-");
  // White noise hardly compresses: 100 MB of FLAC takes seconds to read through the asset protocol.
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "anoisesrc=color=white:amplitude=1:duration=900:sample_rate=44100", "-ac", "2", "-c:a", "flac", "-fs", "100000000",
    "-metadata", "title=Long", join(long, "long.flac")]);
  makeTone(join(long, "short.ogg"), { seconds: 30, tags: { title: "Short" } });
  const app = await launch({
    setup: withConfig('language = "en"', "audio_stream_server = false"),
    env: { SONAVEL_WEB_EXTENSIONS_DIR: noExtension },
  });
  try {
    const tracks = await scanned(app, long, 2);
    const [short, big] = ["short.ogg", "long.flac"].map((name) => tracks.find((t) => t.path.endsWith(name)));
    await app.driver.executeScript(`${PLAYER}.start(arguments[0], arguments[1], { type: "library" });`, [short, big], short.id);
    await until(app, `${PLAYER}.audio.src.startsWith("blob:") && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
      30000, "the short file playing from memory");
    let name;
    await app.waitFor(() => (name = mprisPlayer()) !== undefined, 20000, "the MPRIS player on the session bus");
    await app.driver.executeScript(`${PLAYER}.startFromQueue(1);`);
    await until(app, `${PLAYER}.getQueueCursor() === 1 && !${PLAYER}.audio.hasAttribute("src") && !${PLAYER}.getState().isPaused`,
      10000, "the long file being read, its play waiting");
    gdbus("--dest", name, "--object-path", "/org/mpris/MediaPlayer2", "--method", "org.mpris.MediaPlayer2.Player.PlayPause");
    await until(app, `${PLAYER}.getState().isPaused`, 10000, "the waiting play taken back");
    // The key came during the read, or the step proves nothing.
    assert.equal(await app.driver.executeScript(`return ${PLAYER}.audio.hasAttribute("src");`), false, "the read had ended before the key");
    await until(app, `${PLAYER}.audio.src.startsWith("blob:")`, 120000, "the long file read");
    await sleep(1500); // it would start meanwhile
    const state = await app.driver.executeScript(`const a = ${PLAYER}.audio; return { paused: a.paused, time: a.currentTime, shown: ${PLAYER}.getState().isPaused };`);
    assert.deepEqual(state, { paused: true, time: 0, shown: true });
  } finally {
    await app.stop();
    rmSync(long, { recursive: true, force: true });
    rmSync(noExtension, { recursive: true, force: true });
  }
});
