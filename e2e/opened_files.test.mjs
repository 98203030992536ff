// Files named on the command line ("open with" in a file manager) play at once, through
// the stream server, although they are not in the library.
// Run under a private session bus: dbus-run-session -- xvfb-run -a node --test
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, until, withConfig } from "./helpers/index.mjs";

const files = tempDir("sonavel-e2e-opened-");
let app;

before(async () => {
  makeTone(join(files, "opened.ogg"), { seconds: 5, tags: { title: "Opened" } });
  makeTone(join(files, "second.mp3"), { seconds: 5, frequency: 550, tags: { title: "Second" } });
  writeFileSync(join(files, "notes.txt"), "not audio");
  app = await launch({
    setup: withConfig('language = "en"'),
    args: [join(files, "opened.ogg"), join(files, "notes.txt"), join(files, "second.mp3")],
  });
});

after(async () => {
  await app?.stop();
  rmSync(files, { recursive: true, force: true });
});

test("the start-up queue of files outside the library plays", async () => {
  const queue = await app.driver.executeScript("return window.__QUORVEL_INITIAL_QUEUE;");
  assert.deepEqual(queue.map((t) => t.title), ["Opened", "Second"]);
  const server = await app.driver.executeScript("return window.__QUORVEL_STREAM_SERVER_URL;");
  const source = `${server}/stream?track_id=${encodeURIComponent(queue[0].id)}`;

  await until(app, `${PLAYER}.audio.src === ${JSON.stringify(source)} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
    20000, "the opened file playing").catch(async (e) => {
    const element = await app.driver.executeScript(
      `const a = ${PLAYER}.audio; return [a.src, a.currentTime, a.paused, a.readyState, a.networkState, a.error && a.error.code];`);
    throw new Error(`${e.message}: ${JSON.stringify(element)}\n${app.output()}`);
  });
  const at = await app.driver.executeScript(`return ${PLAYER}.audio.currentTime;`);
  await until(app, `${PLAYER}.audio.currentTime > ${at + 0.5}`, 10000, "the time to advance");

  // The library itself stays as it was: the opened files are not added to it.
  await app.waitFor(async () => (await app.invoke("plugin:database|get_all_tracks", {})).ok, 20000, "the library");
  assert.deepEqual((await app.invoke("plugin:database|get_all_tracks", {})).value, []);

  // The next file of the queue is served too.
  await app.driver.executeScript(`${PLAYER}.next();`);
  const next = `${server}/stream?track_id=${encodeURIComponent(queue[1].id)}`;
  await until(app, `${PLAYER}.audio.src === ${JSON.stringify(next)} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
    20000, "the second opened file playing");
});

test("ids the user did not open stay unknown to the stream server", async () => {
  const server = await app.driver.executeScript("return window.__QUORVEL_STREAM_SERVER_URL;");
  const status = async (id) => (await fetch(`${server}/stream?track_id=${encodeURIComponent(id)}`)).status;
  assert.equal(await status("00000000-0000-3000-8000-000000000000"), 404);
  const queue = await app.driver.executeScript("return window.__QUORVEL_INITIAL_QUEUE;");
  assert.equal(await status(queue[0].id), 200);
});
