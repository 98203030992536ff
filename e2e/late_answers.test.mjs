// What the element answers late belongs to the choice that asked for it, with
// the stream server on and off: the error of a broken file that a newer choice
// replaced right after it (a second click on Next) is logged with that file and
// the newer track plays on the whole queue; a seek made before the element has
// the track's header is made once it has, and playback goes on from there; a
// stop cancels a choice still on its way, which never reaches the element and
// leaves no file open in the web process. A source that never delivers a
// byte ends, within the start bound, in the same error road as a broken file
// rather than in Pause shown over silence.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, sleep, until, withConfig } from "./helpers/index.mjs";
import { filesHeldUnder } from "./helpers/processes.mjs";

let music;

before(() => {
  music = tempDir("sonavel-e2e-late-");
  for (let i = 0; i < 3; i++) makeTone(join(music, `good${i}.ogg`), { seconds: 60, frequency: 300 + 60 * i, tags: { title: `Good ${i}` } });
});

after(() => {
  if (music) rmSync(music, { recursive: true, force: true });
});

/** The program on the road asked for, its library scanned; then the broken files are broken. */
async function program(stream) {
  makeTone(join(music, "missing.ogg"), { seconds: 5, tags: { title: "Missing" } });
  makeTone(join(music, "garbage.ogg"), { seconds: 5, tags: { title: "Garbage" } });
  const app = await launch({ setup: withConfig('language = "en"', `audio_stream_server = ${stream}`) });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  const all = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  const tracks = Object.fromEntries(all.map((t) => [t.path.split("/").at(-1).split(".")[0], t]));
  await until(app, `${PLAYER} !== undefined`, 20000, "the player");
  // Counts the media-error messages the page shows.
  await app.driver.executeScript(`
    window.__errorToasts = 0;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes)
        if (n.nodeType === 1 && /could not be found|error occurred|aborted/.test(n.textContent)) window.__errorToasts++;
    }).observe(document.body, { subtree: true, childList: true });`);
  return { app, tracks };
}

function breakFiles() {
  rmSync(join(music, "missing.ogg"), { force: true });
  writeFileSync(join(music, "garbage.ogg"), randomBytes(300000));
}

/** Music files the web process holds open. */
const heldFiles = (app) => filesHeldUnder(app, music);

const state = (app) =>
  app.driver.executeScript(`const p = ${PLAYER}, a = p.audio;
    return JSON.stringify({ cursor: p.getQueueCursor(), queue: p.getQueue().length, src: a.src.slice(0, 90), paused: a.paused,
      time: a.currentTime, ready: a.readyState, error: a.error && a.error.code, toasts: window.__errorToasts });`);

/** Waits until `track` plays: the cursor on it, its source on the element, the position moving past `from`. */
async function playing(app, stream, track, from = 0.3) {
  const source = stream ? `${PLAYER}.audio.src.endsWith("track_id=" + ${JSON.stringify(encodeURIComponent(track.id))})` : "true";
  await until(app, `${PLAYER}.getTrack()?.id === ${JSON.stringify(track.id)} && ${source} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > ${from}`,
    30000, `${track.path} playing past ${from} s`).catch(async (e) => {
    throw new Error(`${e.message}: ${await state(app)}`);
  });
  if (!stream) await app.waitFor(() => heldFiles(app).includes(track.path), 5000, `${track.path} open for the element`);
}

/**
 * Waits until `track` plays past `target` with its position ahead of the time
 * since the choice (`window.__chosenAt`, set with it) by a second or more:
 * playback alone never moves faster than the clock, so only the seek gets
 * there, however slowly the machine starts the track.
 */
async function jumped(app, stream, track, target) {
  await playing(app, stream, track, target + 0.5);
  const ahead = await app.driver.executeScript(`return ${PLAYER}.audio.currentTime - (performance.now() - window.__chosenAt) / 1000;`);
  assert.ok(ahead >= 1, `${track.path} at ${target + 0.5} s or more is only ${ahead.toFixed(2)} s ahead of the time since its choice: the seek was lost`);
}

for (const stream of [false, true]) {
  test(`late answers belong to their own choice (stream server ${stream ? "on" : "off"})`, async (t) => {
    const { app, tracks } = await program(stream);
    try {
      breakFiles();
      const { good0, good1, good2 } = tracks;

      // A broken file, then the next track 0 to 100 ms later.
      let raced = 0;
      for (const broken of ["missing", "garbage"]) {
        // How soon the broken file fails differs by road and file: the gaps spread over that time.
        for (const gap of [0, 10, 20, 30, 45, 60, 80, 100]) {
          const queue = [good0, tracks[broken], good1, good2];
          await app.driver.executeScript(`${PLAYER}.start(arguments[0], arguments[1], { type: "library" });`, queue, good0.id);
          await playing(app, stream, good0);
          const before = app.output().length;
          // The queue's length when the second choice was made: whole, unless the broken file's own error came first.
          const whole = await app.driver.executeAsyncScript(`
            const [gap, done] = arguments;
            const p = ${PLAYER};
            p.next().catch(() => {});
            setTimeout(() => { const length = p.getQueue().length; p.next().catch(() => {}); done(length === 4); }, gap);`, gap);
          const what = `${broken} then Next after ${gap} ms`;
          if (!whole) {
            // The broken file failed while it was the current choice: the player stopped for it, as it must.
            t.diagnostic(`${what}: the error came before the second choice`);
            await until(app, `${PLAYER}.getQueue().length === 0 && window.__errorToasts > 0`, 10000, `${what}: stopped with a message`);
          } else {
            raced++;
            await playing(app, stream, good1);
            const shown = JSON.parse(await state(app));
            assert.equal(shown.queue, 4, `${what}: the queue stays`);
            assert.equal(shown.toasts, 0, `${what}: no message for a passed-over choice`);
            // When the broken source failed before it was replaced, the log names it, never the track that plays.
            const log = app.output().slice(before);
            assert.ok(!log.includes(`Cannot play ${JSON.stringify(good1.path)}`), `${what}: the log blames the playing track\n${log}`);
            const named = log.includes(`Cannot play ${JSON.stringify(tracks[broken].path)}`);
            t.diagnostic(`${what}: the newer choice plays; the broken file's error ${named ? "logged with its name" : "never came"}`);
          }
          await app.driver.executeScript(`${PLAYER}.stop(); window.__errorToasts = 0;`);
        }
      }
      assert.ok(raced >= 2, `only ${raced} of 16 second choices came before the broken file's error`);

      // A seek right after a choice, and the right-arrow key (10 s on) 100 ms after one.
      await app.driver.executeScript(`window.__chosenAt = performance.now();
        ${PLAYER}.start(arguments[0], arguments[1], { type: "library" }); ${PLAYER}.setCurrentTime(30);`, [good0, good1], good1.id);
      await jumped(app, stream, good1, 30);
      await app.driver.executeScript(`window.__chosenAt = performance.now(); ${PLAYER}.startFromQueue(0);
        setTimeout(() => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })), 100);`);
      await jumped(app, stream, good0, 10);
      await sleep(1000);
      const seeked = JSON.parse(await state(app));
      assert.ok(!seeked.paused && seeked.time > 11, `the track goes on after the seek: ${JSON.stringify(seeked)}`);

      // A stop right after choices: none of them reaches the element, and no file they opened stays open.
      for (const choices of [1, 3]) {
        await app.driver.executeScript(`${PLAYER}.start(arguments[0], arguments[1], { type: "library" });`, [good0, good1, good2], good0.id);
        await playing(app, stream, good0);
        const sources = await app.driver.executeAsyncScript(`
          const [choices, done] = arguments;
          const p = ${PLAYER};
          const sources = [];
          // The last choice differs from the first, which may reach the element at once.
          for (let i = 0; i < choices; i++) p.startFromQueue(i === 0 ? 1 : 2).catch(() => {});
          // The first choice may have reached the element at once (its source is set within the call).
          const at = p.audio.src;
          p.stop();
          p.audio.addEventListener("loadstart", () => sources.push(p.audio.src));
          setTimeout(() => done({ sources, at, now: p.audio.src, paused: p.audio.paused }), 2500);`, choices);
        // The load event of a source set before the stop may come after it.
        assert.deepEqual(sources.sources.filter((src) => src !== sources.at), [], `${choices} choice(s), then a stop: a source reached the element after it`);
        assert.equal(sources.now, sources.at);
        assert.equal(sources.paused, true);
        if (!stream) {
          const held = heldFiles(app);
          // Only what the element had at the stop may stay open.
          assert.ok(held.length <= 1, `files open after the stop: ${held.join(", ")}`);
          if (sources.at === "") assert.deepEqual(held, []);
        }
      }

      if (stream) {
        // A server that answers with headers and then nothing: the element waits for data forever.
        const sockets = new Set();
        const server = createServer((request, response) => {
          response.writeHead(200, { "Content-Type": "audio/ogg", "Content-Length": "5000000" });
          response.flushHeaders();
        });
        server.on("connection", (socket) => sockets.add(socket));
        await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
        try {
          const before = app.output().length;
          const started = Date.now();
          await app.driver.executeScript(`
            const real = window.__QUORVEL_STREAM_SERVER_URL;
            window.__QUORVEL_STREAM_SERVER_URL = arguments[1];
            ${PLAYER}.start([arguments[0]], arguments[0].id, { type: "library" });
            window.__QUORVEL_STREAM_SERVER_URL = real;`, good2, `http://127.0.0.1:${server.address().port}`);
          await until(app, `!${PLAYER}.getState().isPaused`, 5000, "the play shown");
          await until(app, `${PLAYER}.getQueue().length === 0 && window.__errorToasts === 1`, 60000, "the error road").catch(async (e) => {
            throw new Error(`${e.message}: ${await state(app)}`);
          });
          const waited = Date.now() - started;
          t.diagnostic(`a source without data ended in the error road after ${waited} ms`);
          assert.ok(waited >= 19000, `a start was cut off after ${waited} ms`);
          await app.waitFor(() => app.output().slice(before).includes(`Cannot play ${JSON.stringify(good2.path)}: media error 2`), 5000,
            "the log line naming the file");
        } finally {
          for (const socket of sockets) socket.destroy();
          server.close();
        }
      }
    } finally {
      await app.stop();
    }
  });
}
