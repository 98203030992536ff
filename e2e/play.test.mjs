// The main road of playback in the real window, on generated audio files: a
// double-click in the library view plays through the stream server, then pause,
// next, seek, the end of the queue with repeat off, and repeat one looping.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, recordingRelay, sleep, until, withConfig } from "./helpers/index.mjs";

// Listed in this order by the library's default sort (artist, ascending).
const TRACKS = [
  { file: "a.mp3", seconds: 4, tags: { title: "Alpha", artist: "Artist A", album: "One" } },
  { file: "b.flac", seconds: 6, tags: { title: "Bravo", artist: "Artist B", album: "Two" } },
  { file: "c.ogg", seconds: 3, tags: { title: "Charlie", artist: "Artist C", album: "Three" } },
];

let app;
let music;
let tracks; // library records, in list order
let streamUrl;

before(async () => {
  music = tempDir("sonavel-e2e-play-");
  TRACKS.forEach((t, i) => makeTone(join(music, t.file), { seconds: t.seconds, frequency: 330 + 110 * i, tags: t.tags }));
  app = await launch({ setup: withConfig('language = "en"') });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  assert.equal(scan.value.track_count, TRACKS.length);
  const all = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  tracks = TRACKS.map((t) => all.find((r) => r.title === t.tags.title));
  streamUrl = await app.driver.executeScript("return window.__QUORVEL_STREAM_SERVER_URL;");
  assert.match(streamUrl, /^http:\/\/127\.0\.0\.1:\d+$/);

  // A scan called from outside the page does not refresh its data: reload it.
  await app.driver.executeScript(`location.reload();`);
  await until(app, `document.querySelectorAll("[data-track-id]").length === ${TRACKS.length}`, 20000, "the three rows");
  await app.driver.executeScript(`
    window.__ended = 0;
    ${PLAYER}.on("ended", () => window.__ended++);`);
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

const audio = (field) => app.driver.executeScript(`return ${PLAYER}.audio.${field};`);
const state = () => app.driver.executeScript(`return ${PLAYER}.getState();`);
const button = (label) => app.driver.findElement(By.css(`header button[aria-label="${label}"]`));
const sourceOf = (track) => `${streamUrl}/stream?track_id=${encodeURIComponent(track.id)}`;
const playingAt = (track, from = 0.3) =>
  until(app, `${PLAYER}.audio.src === ${JSON.stringify(sourceOf(track))} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > ${from}`,
    15000, `${track.title} playing past ${from} s`);

async function doubleClick(track) {
  const row = await app.driver.findElement(By.css(`[data-track-id="${track.id}"]`));
  await app.driver.actions().doubleClick(row).perform();
}

test("a double-click plays the track through the stream server, and the time advances", async () => {
  await doubleClick(tracks[0]);
  await playingAt(tracks[0]);
  assert.equal(await audio("src"), sourceOf(tracks[0]));
  const first = await audio("currentTime");
  await until(app, `${PLAYER}.audio.currentTime > ${first + 0.5}`, 5000, "the time to advance");

  const s = await state();
  assert.deepEqual(s.queue.map((t) => t.id), tracks.map((t) => t.id), "the whole shown list is the queue");
  assert.equal(s.queueCursor, 0);
  assert.deepEqual(s.queueOrigin, { type: "library" });
  // The playing bar shows the track, the row is marked as playing.
  const header = await app.driver.executeScript(`return document.querySelector("header").textContent;`);
  assert.match(header, /Alpha/);
  await until(app, `document.querySelector('[data-track-id="${tracks[0].id}"]').getAttribute("data-is-playing") === "true"`, 5000, "the playing row");
});

test("pause stops the time; play resumes it", async () => {
  await button("Pause").click();
  await until(app, `${PLAYER}.audio.paused`, 5000, "the pause");
  const at = await audio("currentTime");
  await sleep(700); // nothing to wait on: the time must stay put meanwhile
  assert.equal(await audio("currentTime"), at);
  assert.ok(await button("Play"), "the button offers Play while paused");

  await button("Play").click();
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > ${at + 0.3}`, 5000, "the time to advance again");
});

test("next plays the following entry of the queue", async () => {
  await button("Next").click();
  await playingAt(tracks[1]);
  assert.equal((await state()).queueCursor, 1);
  assert.match(await app.driver.executeScript(`return document.querySelector("header").textContent;`), /Bravo/);
});

test("seeking moves the element's position, fetching the rest of the file by a byte range", async () => {
  // A long track, relayed slowly, so that the element must ask the stream
  // server for the bytes at the target instead of reading what it already has.
  const long = join(music, "long.mp3");
  makeTone(long, { seconds: 90, frequency: 550, tags: { title: "Long", artist: "Zulu" } });
  assert.equal((await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false })).value.track_count, 1);
  const record = (await app.invoke("plugin:database|get_all_tracks", {})).value.find((t) => t.title === "Long");
  const relay = await recordingRelay(streamUrl, { bytesPerSecond: 160000 });
  try {
    await app.driver.executeScript(`location.reload();`);
    await until(app, `document.querySelector('[data-track-id="${record.id}"]') !== null`, 20000, "the long track's row");
    // The start-up global is set again on every load; the player reads it per track.
    await app.driver.executeScript("window.__QUORVEL_STREAM_SERVER_URL = arguments[0];", relay.url);
    await doubleClick(record);
    await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.2`, 15000, "the long track playing");

    // A click on the playing bar's seek slider, at about 5/6 of its width.
    const slider = await app.driver.findElement(By.css('header input[type="range"]'));
    const { width } = await slider.getRect();
    await app.driver.actions().move({ origin: slider, x: Math.round(width * (5 / 6 - 0.5)), y: 0 }).click().perform();
    await until(app, `${PLAYER}.audio.currentTime >= 65 && ${PLAYER}.audio.currentTime < 85 && !${PLAYER}.audio.paused`, 15000, "the position after the seek");
    const at = await audio("currentTime");
    await until(app, `${PLAYER}.audio.currentTime > ${at + 0.3}`, 15000, "playback on from the new position").catch(async (e) => {
      const element = await app.driver.executeScript(`const a = ${PLAYER}.audio; return [a.currentTime, a.paused, a.readyState, a.networkState];`);
      throw new Error(`${e.message}: element ${JSON.stringify(element)}, requests ${JSON.stringify(relay.requests)}`);
    });

    const ranged = relay.requests.filter((r) => r.range && !/^bytes=0-$/.test(r.range));
    assert.ok(ranged.length > 0, `no byte-range request: ${JSON.stringify(relay.requests)}`);
    assert.ok(ranged.every((r) => r.status === 206), JSON.stringify(ranged));
    assert.ok(relay.requests.every((r) => r.path === `/stream?track_id=${encodeURIComponent(record.id)}`));
  } finally {
    await app.driver.executeScript(`${PLAYER}.pause();`);
    await relay.close();
    // Back to the three short tracks.
    await app.invoke("plugin:database|remove_tracks", { ids: [record.id] });
    rmSync(long, { force: true });
    await app.driver.executeScript(`location.reload();`);
    await until(app, `document.querySelectorAll("[data-track-id]").length === ${TRACKS.length}`, 20000, "the three rows again");
    await app.driver.executeScript(`
      window.__ended = 0;
      ${PLAYER}.on("ended", () => window.__ended++);`);
  }
});

test("with repeat off, the end of the last track ends the queue", async () => {
  assert.equal((await state()).repeat, "None");
  await doubleClick(tracks[2]);
  await playingAt(tracks[2]);
  await until(app, `window.__ended === 1 && ${PLAYER}.getState().queue.length === 0`, 15000, "the end of the queue");
  const s = await state();
  assert.equal(s.queueCursor, null);
  assert.equal(s.queueOrigin, null);
  assert.equal(await audio("paused"), true);
  // The playing bar is gone with the queue.
  await until(app, `document.querySelector('header input[type="range"]') === null`, 5000, "the playing bar to go");
});

test("repeat one plays the same track again when it ends", async () => {
  await doubleClick(tracks[2]);
  await playingAt(tracks[2]);
  const repeat = await button("Repeat");
  await repeat.click(); // All
  await repeat.click(); // One
  await until(app, `${PLAYER}.getState().repeat === "One"`, 5000, "repeat one");
  assert.equal(await repeat.getAttribute("aria-pressed"), "mixed");

  const ended = await app.driver.executeScript("return window.__ended;");
  // Through two ends, the same entry keeps playing from the start.
  await until(app, `window.__ended >= ${ended + 2}`, 15000, "two ends of the track");
  await playingAt(tracks[2], 0.1);
  const s = await state();
  assert.equal(s.queueCursor, 2);
  assert.equal(s.queue.length, TRACKS.length);
  assert.equal(await audio("src"), sourceOf(tracks[2]));

  // Back to repeat off, as the configuration keeps the mode.
  await repeat.click();
  await until(app, `${PLAYER}.getState().repeat === "None"`, 5000, "repeat off");
  const stored = await app.invoke("plugin:config|get_config", {});
  assert.equal(stored.value.audio_repeat, "None");
});

// Loopback is every user's: the stream server answers processes of the program's own
// user only, while the page (WebKit's network process, the same user) plays on.
test("a process of another user gets no byte from the stream server, and the page's track plays on",
  { skip: process.getuid() !== 0 && "needs root to run a process as another user" }, async () => {
    await app.driver.executeScript(`${PLAYER}.start(arguments[0], arguments[1], { type: "library" });`, tracks, tracks[1].id);
    await playingAt(tracks[1]);
    const url = new URL(sourceOf(tracks[1]));
    // What a range request of this track gets back, asked as `uid`: the first bytes of
    // the answer, "" when the connection is closed without one.
    const probe = `
import socket, sys
s = socket.create_connection(("127.0.0.1", ${url.port}), timeout=5)
s.sendall(b"GET ${url.pathname}${url.search} HTTP/1.1\\r\\nHost: 127.0.0.1:${url.port}\\r\\nRange: bytes=0-99\\r\\n\\r\\n")
try:
    print(repr(s.recv(12)))
except OSError as e:
    print(type(e).__name__)`;
    const askAs = (uid) => execFileSync("setpriv", [`--reuid=${uid}`, `--regid=${uid}`, "--clear-groups", "--", "/usr/bin/python3", "-c", probe],
      { encoding: "utf8", cwd: "/" }).trim();
    assert.match(askAs(65534), /^(b''|ConnectionResetError)$/);
    assert.equal(askAs(0), "b'HTTP/1.1 206'");
    await app.waitFor(() => app.output().includes(
      "refused a connection: it comes from a process of user 65534; only this user's processes are served"), 5000, "the refusal in the log");
    const time = await audio("currentTime");
    await until(app, `!${PLAYER}.audio.paused && (${PLAYER}.audio.currentTime > ${time + 0.3} || ${PLAYER}.getState().queueCursor !== 1)`,
      5000, "the page's track playing on");
  });
