// With the stream server switched off the page reads files through the shell's
// asset protocol and plays them from memory, seeking included.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, until, withConfig } from "./helpers/index.mjs";

let app;
let music;

before(async () => {
  music = tempDir("sonavel-e2e-asset-play-");
  makeTone(join(music, "long.ogg"), { seconds: 40, tags: { title: "Long", artist: "Someone", album: "Far" } });
  app = await launch({ setup: withConfig('language = "en"', "audio_stream_server = false") });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

test("a track plays from the file read through the asset protocol and seeks within it", async () => {
  assert.equal(await app.driver.executeScript("return window.__QUORVEL_STREAM_SERVER_URL ?? null;"), null);
  const [track] = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  await app.driver.executeScript(`${PLAYER}.start([arguments[0]], arguments[0].id, { type: "library" });`, track);
  await until(app, `${PLAYER}.audio.src.startsWith("blob:") && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
    15000, "playback of the file read through the asset protocol").catch(async (e) => {
    console.log(await app.driver.executeScript(`const a = ${PLAYER}.audio; return JSON.stringify([a.src, a.error && a.error.code, a.error && a.error.message, a.networkState, a.readyState, a.paused]);`));
    console.log(app.output().slice(-3000));
    throw e;
  });
  await app.driver.executeScript(`${PLAYER}.setCurrentTime(30);`);
  await until(app, `${PLAYER}.audio.currentTime >= 30 && ${PLAYER}.audio.currentTime < 39 && !${PLAYER}.audio.paused`,
    15000, "the position after the seek");
  assert.ok(await app.driver.executeScript(`return ${PLAYER}.audio.seekable.length > 0 && ${PLAYER}.audio.seekable.end(0) > 30;`));
});
