// With the stream server switched off the audio element plays files the asset
// protocol opened for it (read by the program's web-process extension as the
// element needs them), seeking included; files with large embedded pictures
// play too, the opened files are closed as the player moves on, and a file that
// cannot be played gets the one message, with the file named in the log.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { copyFileSync, mkdirSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeNoisePicture, makeTone, until, withConfig } from "./helpers/index.mjs";
import { processesOf } from "./helpers/processes.mjs";

let app;
let music;
let tracks; // by file name

before(async () => {
  music = tempDir("sonavel-e2e-asset-play-");
  makeTone(join(music, "long.ogg"), { seconds: 40, tags: { title: "Long", artist: "Someone", album: "Far" } });
  // Pictures of noise do not compress: 20 MB in an MP3's tag, three of 14.5 MB in a FLAC, 20 MB in an M4A.
  const pictures = tempDir("sonavel-e2e-asset-pictures-");
  const big = makeNoisePicture(join(pictures, "big.png"), { width: 2600, height: 2600 });
  const three = [1, 2, 3].map((seed) => makeNoisePicture(join(pictures, `p${seed}.png`), { width: 2200, height: 2200, seed }));
  makeTone(join(music, "picture.mp3"), { seconds: 6, pictures: [big], tags: { title: "Picture MP3" } });
  makeTone(join(music, "pictures.flac"), { seconds: 6, pictures: three, tags: { title: "Pictures FLAC" } });
  makeTone(join(music, "picture.m4a"), { seconds: 6, pictures: [big], tags: { title: "Picture M4A" } });
  makeTone(join(music, "broken.mp3"), { seconds: 3, tags: { title: "Broken" } });
  rmSync(pictures, { recursive: true, force: true });

  app = await launch({ setup: withConfig('language = "en"', "audio_stream_server = false") });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  tracks = Object.fromEntries((await app.invoke("plugin:database|get_all_tracks", {})).value.map((t) => [t.path.split("/").at(-1), t]));
  // Unplayable after the scan: the library keeps the track, the file holds noise.
  writeFileSync(join(music, "broken.mp3"), randomBytes(200000));
  mkdirSync(join(music, ".hidden"));
  copyFileSync(join(music, "long.ogg"), join(music, ".hidden", "long.ogg"));
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

const details = async () =>
  `${await app.driver.executeScript(`const a = ${PLAYER}.audio; return JSON.stringify([a.src, a.error && a.error.code, a.networkState, a.readyState, a.paused, a.currentTime, document.body.innerText.slice(0, 300)]);`)}\n${app.output().slice(-3000)}`;

const start = (track) => app.driver.executeScript(`${PLAYER}.start([arguments[0]], arguments[0].id, { type: "library" });`, track);

const OPENED = "data:application/x-sonavel-file,";
// A toast's own element (the page's toasts are list items of the notifications region).
const TOAST = "li[data-swipe-direction][data-type]";

test("a track plays from the file opened for the element and seeks within it", async () => {
  assert.equal(await app.driver.executeScript("return window.__QUORVEL_STREAM_SERVER_URL ?? null;"), null);
  // Counts the files the program's extension hands over (and hands each on).
  await app.driver.executeScript(`
    const take = window.__SONAVEL_FILE__;
    window.__fileTakes = 0;
    window.__SONAVEL_FILE__ = Object.assign((id, callback) => (window.__fileTakes++, take(id, callback)), take);`);
  await start(tracks["long.ogg"]);
  await until(app, `${PLAYER}.audio.src.startsWith(${JSON.stringify(OPENED)}) && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
    15000, "playback of the opened file").catch(async (e) => {
    console.log(await details());
    throw e;
  });
  await app.driver.executeScript(`${PLAYER}.setCurrentTime(30);`);
  await until(app, `${PLAYER}.audio.currentTime >= 30 && ${PLAYER}.audio.currentTime < 39 && !${PLAYER}.audio.paused`,
    15000, "the position after the seek");
  assert.ok(await app.driver.executeScript(`return ${PLAYER}.audio.seekable.length > 0 && ${PLAYER}.audio.seekable.end(0) > 30;`));
  assert.equal(await app.driver.executeScript("return window.__fileTakes;"), 1);
});

// Plays `url` in an element of its own; resolves to "playing" or the media error's code.
const playInElement = (url) =>
  app.driver.executeAsyncScript(`
    const [url, done] = arguments;
    const audio = new Audio();
    const end = (answer) => { audio.pause(); audio.removeAttribute("src"); audio.load(); done(answer); };
    audio.addEventListener("timeupdate", () => audio.currentTime > 0 && end("playing"));
    audio.addEventListener("error", () => end(audio.error.code));
    audio.src = url;
    audio.play().catch(() => {});`, url);

test("the extension hands over only a file the asset protocol opened for the page, once, until the page gives it back", async () => {
  const path = tracks["long.ogg"].path;
  const take = (id) =>
    app.driver.executeAsyncScript(`
      const [id, done] = arguments;
      window.__SONAVEL_FILE__(id, (error, url) => done(error != null ? { error: String(error) } : { url }));`, id);
  const opened = await app.invoke("plugin:asset-protocol|open", { path });
  assert.equal(opened.ok, true, JSON.stringify(opened));
  assert.equal(opened.value.type, "audio/ogg");
  const { url } = await take(opened.value.id);
  assert.match(url, /^data:application\/x-sonavel-file,[0-9a-f]{32}$/);
  assert.equal(await playInElement(url), "playing");
  assert.deepEqual(await take(opened.value.id), { error: "unknown or already fetched payload" });
  assert.deepEqual(await take("0123456789abcdef0123456789abcdef"), { error: "unknown or already fetched payload" });
  // A URL the page gave back, or made up, plays nothing (MEDIA_ERR_SRC_NOT_SUPPORTED).
  await app.driver.executeScript("window.__SONAVEL_FILE__.release(arguments[0]);", url);
  assert.equal(await playInElement(url), 4);
  assert.equal(await playInElement(`${OPENED}${"0".repeat(32)}`), 4);
  // The asset protocol's own refusals, for the same files.
  for (const [asked, error] of [
    [join(music, ".hidden", "long.ogg"), "access denied by the asset scope"],
    ["/proc/self/environ", "access denied by the asset scope"],
    [join(music, "missing.ogg"), "file not found"],
    [music, "file not found"],
    ["long.ogg", "not an absolute path"],
  ]) {
    assert.deepEqual(await app.invoke("plugin:asset-protocol|open", { path: asked }), { ok: false, error, isError: false }, asked);
  }
  // What was opened for a page is gone with it.
  const before = await app.invoke("plugin:asset-protocol|open", { path });
  const kept = (await take((await app.invoke("plugin:asset-protocol|open", { path })).value.id)).url;
  await app.driver.navigate().refresh();
  await until(app, `typeof window.__SONAVEL_FILE__ === "function" && ${PLAYER} !== undefined`, 20000, "the page again");
  assert.deepEqual(await take(before.value.id), { error: "unknown or already fetched payload" });
  assert.equal(await playInElement(kept), 4);
});

test("choosing tracks again and again leaves open only the file that plays", async () => {
  const [webProcess] = processesOf(app.configHome, "WebKitWebProcess");
  assert.ok(webProcess, "the web process");
  const opened = (name) =>
    readdirSync(`/proc/${webProcess}/fd`).filter((fd) => {
      try {
        return readlinkSync(`/proc/${webProcess}/fd/${fd}`) === tracks[name].path;
      } catch {
        return false; // closed meanwhile
      }
    }).length;
  // Each choice timed into the one before: the next comes as soon as the element has its file.
  for (let round = 0; round < 24; round++) {
    const name = round % 2 ? "long.ogg" : "picture.mp3";
    await start(tracks[name]);
    await until(app, `${PLAYER}.audio.src.startsWith(${JSON.stringify(OPENED)})`, 15000, "the file in the element");
  }
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`, 15000, "the last choice playing");
  // The page's own descriptor of the playing file and the pipeline's; the other file's are all closed.
  await app.waitFor(() => opened("picture.mp3") === 0, 10000, "the files of the earlier choices closed");
  assert.ok(opened("long.ogg") <= 2, `${opened("long.ogg")} descriptors of the playing file`);
  await app.driver.executeScript(`${PLAYER}.pause();`);
});

for (const file of ["picture.mp3", "pictures.flac", "picture.m4a"]) {
  test(`${file}, with large embedded pictures, plays`, async () => {
    await start(tracks[file]);
    await until(app, `${PLAYER}.getTrack()?.id === ${JSON.stringify(tracks[file].id)} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
      60000, `${file} playing`).catch(async (e) => {
      throw new Error(`${e.message}\n${await details()}`);
    });
    assert.doesNotMatch(await app.driver.executeScript("return document.body.innerText;"), /could not be found|error occurred|aborted/);
    await app.driver.executeScript(`${PLAYER}.pause();`);
  });
}

test("a file that cannot be played shows the one message and the log names it", async () => {
  const broken = tracks["broken.mp3"];
  // Toasts are counted by their own elements: the page's whole text also holds
  // the screen-reader announcement of a toast for a while.
  await app.driver.executeScript(`
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes)
        if (n.nodeType === 1 && n.matches(${JSON.stringify(TOAST)}) && /could not|error|aborted/i.test(n.textContent)) window.__toasts.push(n.textContent);
    }).observe(document.body, { subtree: true, childList: true });`);
  await start(broken);
  await until(app, `${PLAYER}.getState().queue.length === 0 && window.__toasts.length > 0`, 30000, "the message").catch(async (e) => {
    throw new Error(`${e.message}\n${await details()}`);
  });
  await new Promise((r) => setTimeout(r, 1500)); // a second message would come meanwhile
  const shown = await app.driver.executeScript(`return [...document.querySelectorAll(${JSON.stringify(TOAST)})].map((toast) => toast.textContent);`);
  const message = "The track file could not be found. It may be due to a file move or an unmounted partition.";
  assert.equal(shown.filter((text) => text.includes(message)).length, 1, JSON.stringify(shown));
  assert.equal(await app.driver.executeScript("return window.__toasts.length;"), 1);
  await app.waitFor(() => app.output().includes(`Cannot play ${JSON.stringify(broken.path)}`), 10000, "the log line naming the file");
});

// Where the program's web-process extension is missing, the page fetches the file
// through the asset protocol and plays it from memory, its large leading pictures
// left out of what the element gets.
for (const file of ["picture.mp3", "pictures.flac", "picture.m4a"]) {
  test(`${file} plays from memory too, where the extension is missing`, async () => {
    await app.driver.executeScript("window.__SONAVEL_FILE__ = undefined;");
    await start(tracks[file]);
    await until(app, `${PLAYER}.getTrack()?.id === ${JSON.stringify(tracks[file].id)} && ${PLAYER}.audio.src.startsWith("blob:") && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
      60000, `${file} playing from memory`).catch(async (e) => {
      throw new Error(`${e.message}\n${await details()}`);
    });
    await app.driver.executeScript(`${PLAYER}.pause();`);
  });
}
