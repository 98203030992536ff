// A cover image of 50 GB (a sparse file: it takes no disk) beside a playing track:
// the window keeps answering, the web process does not fill with the picture, and
// the track plays. Neither road gets the file whole: the folder search passes over
// an image that big, and the asset protocol refuses it to a page that asks anyway.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync, truncateSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, sleep, until, withConfig } from "./helpers/index.mjs";
import { answerTime, webProcessMb } from "./helpers/processes.mjs";

let app;
let music;
let track;
let cover;

before(async () => {
  music = tempDir("sonavel-e2e-huge-cover-");
  makeTone(join(music, "long.ogg"), { seconds: 60, tags: { title: "Long", artist: "Someone", album: "Far" } });
  cover = join(music, "cover.jpg");
  // A real picture, made 50 GB long.
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=300x300",
    "-frames:v", "1", cover]);
  truncateSync(cover, 50 * 1024 ** 3);
  app = await launch({ setup: withConfig('language = "en"') });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  [track] = (await app.invoke("plugin:database|get_all_tracks", {})).value;
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

test("a 50 GB cover beside the playing track: commands answered, the web process bounded, the track playing", async (t) => {
  await sleep(1000);
  const before = webProcessMb(app);
  await app.driver.executeScript(`${PLAYER}.start([arguments[0]], arguments[0].id, { type: "library" });`, track);
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`, 15000, "the track playing");
  // The page also asks for the picture itself, as an image and as a fetch: what a page
  // with the file's path would do.
  const url = `asset://localhost/${encodeURIComponent(cover)}`;
  await app.driver.executeScript(`
    const url = arguments[0];
    window.__hugeCover = { image: "waiting", fetch: "waiting" };
    const image = new Image();
    image.onload = () => (window.__hugeCover.image = "loaded");
    image.onerror = () => (window.__hugeCover.image = "refused");
    image.src = url;
    document.body.append(image);
    fetch(url).then((r) => (window.__hugeCover.fetch = "status " + r.status), () => (window.__hugeCover.fetch = "refused"));`, url);

  const times = [];
  let most = before;
  const end = Date.now() + 12000;
  while (Date.now() < end) {
    times.push(await answerTime(app, 1000));
    most = Math.max(most, webProcessMb(app));
    await sleep(200);
  }
  t.diagnostic(`answers in ms: ${times.join(" ")}; web process ${before.toFixed(0)} MB before, at most ${most.toFixed(0)} MB`);
  assert.ok(times.every((ms) => ms < 1000), `commands without an answer within a second: ${times.join(" ")}`);
  assert.ok(most - before < 300, `the web process grew from ${before.toFixed(0)} MB to ${most.toFixed(0)} MB`);
  assert.ok(await app.driver.executeScript(`return !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 8;`),
    "the track plays on");
  // The picture is no cover, and the page that asks for it anyway is refused.
  assert.equal((await app.invoke("plugin:cover|get_cover", { path: track.path })).value, null);
  assert.deepEqual(await app.driver.executeScript("return window.__hugeCover;"), { image: "refused", fetch: "refused" });
});
