// Choices faster than the player can open them (a held Next key, fast clicks
// through the queue), over files with large embedded pictures: the burst ends
// with the last choice playing and the page answering at once, with the stream
// server off and on; only the playing file stays open in the web process. And a
// desktop PlayPause during a long read on the page's own read road (no
// web-process extension) pauses: the web view sends it as "play", since the
// element is paused while the file is read.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readlinkSync, rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeNoisePicture, makeTone, random, sleep, until, withConfig } from "./helpers/index.mjs";
import { processesOf } from "./helpers/processes.mjs";

let music;

before(() => {
  music = tempDir("sonavel-e2e-burst-");
  for (let i = 0; i < 6; i++) makeTone(join(music, `small${i}.ogg`), { seconds: 20, frequency: 300 + 40 * i, tags: { title: `Small ${i}` } });
  // Pictures of noise do not compress: 20 MB in an MP3's tag, two of 14.5 MB in a FLAC.
  const pictures = tempDir("sonavel-e2e-burst-pictures-");
  const big = makeNoisePicture(join(pictures, "big.png"), { width: 2600, height: 2600 });
  const two = [1, 2].map((seed) => makeNoisePicture(join(pictures, `p${seed}.png`), { width: 2200, height: 2200, seed }));
  makeTone(join(music, "picture.mp3"), { seconds: 20, pictures: [big], tags: { title: "Picture MP3" } });
  makeTone(join(music, "pictures.flac"), { seconds: 20, pictures: two, tags: { title: "Pictures FLAC" } });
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
function heldFiles(app) {
  const [web] = processesOf(app.configHome, "WebKitWebProcess");
  assert.ok(web, "the web process");
  return readdirSync(`/proc/${web}/fd`).flatMap((fd) => {
    try {
      const target = readlinkSync(`/proc/${web}/fd/${fd}`);
      return target.startsWith(music) ? [target] : [];
    } catch {
      return []; // closed meanwhile
    }
  });
}

for (const stream of [false, true]) {
  test(`a burst of choices ends with the last one playing and the page answering (stream server ${stream ? "on" : "off"})`, async () => {
    const app = await launch({ setup: withConfig('language = "en"', `audio_stream_server = ${stream}`) });
    try {
      const tracks = await scanned(app, music, 8);
      await app.driver.executeScript(`${PLAYER}.setQueue(arguments[0]);`, tracks);
      const last = tracks.findIndex((t) => t.path.endsWith("pictures.flac"));
      const next = random(3);
      const gaps = Array.from({ length: 149 }, () => Math.floor(next() * 11));
      // 150 choices from the page with 0 to 10 ms between them, the large-picture files among them.
      await app.driver.manage().setTimeouts({ script: 120000 });
      await app.driver.executeAsyncScript(`
        const [gaps, last, done] = arguments;
        const player = ${PLAYER};
        let i = 0;
        const choose = () => {
          player.startFromQueue(i === gaps.length ? last : i % player.getQueue().length).catch(() => {});
          if (i === gaps.length) return done();
          setTimeout(choose, gaps[i++]);
        };
        choose();`, gaps, last);
      // The page answers a command at once, while the last choice is on its way.
      const asked = Date.now();
      const answer = await app.invoke("plugin:database|get_all_playlists", {});
      const answered = Date.now() - asked;
      assert.equal(answer.ok, true, JSON.stringify(answer));
      assert.ok(answered < 1000, `the page answered a command ${answered} ms after the burst`);
      await until(app, `${PLAYER}.getQueueCursor() === ${last} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
        30000, "the last choice playing").catch(async (e) => {
        const state = await app.driver.executeScript(`const a = ${PLAYER}.audio; return JSON.stringify([${PLAYER}.getQueueCursor(), a.src.slice(0, 80), a.paused, a.currentTime, a.error && a.error.code]);`);
        throw new Error(`${e.message}: ${state}`);
      });
      if (!stream) {
        await app.waitFor(() => heldFiles(app).every((path) => path === tracks[last].path), 10000,
          "only the playing file open in the web process");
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
