// Keys and playback events in the real window, on generated audio: Space and the
// arrow keys drive the player, a start while the window is minimised reaches the
// desktop's notification service, and a track whose file is gone stops playback
// with a message.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { renameSync, rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, until, withConfig } from "./helpers/index.mjs";
import { startFakeNotifications } from "./helpers/notifications.mjs";

const TRACKS = [
  { file: "long.mp3", seconds: 40, cover: true, tags: { title: "Long Tone", artist: "Artist A", album: "Album <One> & Co" } },
  { file: "gone.mp3", seconds: 3, tags: { title: "Gone Tone", artist: "Artist B", album: "Album Two" } },
];

let app;
let music;
let tracks;
let notifications;

before(async () => {
  notifications = await startFakeNotifications();

  music = tempDir("sonavel-e2e-keys-");
  TRACKS.forEach((t, i) => {
    const path = makeTone(join(music, t.file), { seconds: t.seconds, frequency: 330 + 110 * i, tags: t.tags });
    if (t.cover) withCover(path);
  });
  app = await launch({ setup: withConfig('language = "en"', "notifications = true") });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.ok, true, `${JSON.stringify(scan)}\n${app.output()}`);
  const all = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  tracks = TRACKS.map((t) => all.find((r) => r.title === t.tags.title));
  await until(app, `document.querySelector("header") !== null`, 20000, "the page");
});

after(async () => {
  await app?.stop();
  notifications?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

/** Embeds a large generated front cover into an mp3 file. */
function withCover(path) {
  const picture = `${path}.png`;
  const tagged = `${path}.tagged.mp3`;
  const ffmpeg = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
  ffmpeg("-f", "lavfi", "-i", "color=c=red:s=1600x1600", "-frames:v", "1", picture);
  ffmpeg("-i", path, "-i", picture, "-map", "0:a", "-map", "1", "-c", "copy", "-id3v2_version", "3",
    "-metadata:s:v", "comment=Cover (front)", tagged);
  renameSync(tagged, path);
  rmSync(picture);
}

const play = (track) => app.driver.executeScript(`${PLAYER}.start([arguments[0]], null, { type: "library" });`, track);
const press = async (key) => {
  await app.driver.executeScript("document.activeElement?.blur();");
  await app.driver.actions().sendKeys(key).perform();
};

test("Space toggles playback and ArrowRight moves ten seconds on", async () => {
  await play(tracks[0]);
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`, 15000, "the long track playing");

  await press(" ");
  await until(app, `${PLAYER}.audio.paused`, 5000, "the pause from Space");
  await press(" ");
  await until(app, `!${PLAYER}.audio.paused`, 5000, "playing again after Space");

  // The desktop's media controls are told what plays.
  await until(app, `navigator.mediaSession.metadata?.title === "Long Tone"`, 5000, "the media session's metadata");
  assert.equal(await app.driver.executeScript("return navigator.mediaSession.metadata.artist;"), "Artist A");
  assert.equal(await app.driver.executeScript("return navigator.mediaSession.playbackState;"), "playing");

  const at = await app.driver.executeScript(`return ${PLAYER}.audio.currentTime;`);
  await press("\uE014"); // ArrowRight
  await until(app, `${PLAYER}.audio.currentTime >= ${at + 9}`, 5000, "the position ten seconds on");
  await app.driver.executeScript(`${PLAYER}.pause();`);
});

test("Alt shows the hidden menu bar and hides it again", async () => {
  const visible = async () => (await app.invoke("plugin:config|get_config", {})).value.menu_bar_visible;
  assert.equal(await visible(), false);
  await press("\uE00A"); // Alt
  await app.waitFor(async () => (await visible()) === true, 5000, "the menu bar shown");
  await press("\uE00A");
  await app.waitFor(async () => (await visible()) === false, 5000, "the menu bar hidden");
});

test("a resume while the window is minimised and unfocused shows a silent notification, its body escaped for markup servers", async () => {
  const [id] = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Sonavel$"], { encoding: "utf8" }).split("\n");
  assert.ok(id, "the window on screen");
  // Without a window manager an unmapped window is what the toolkit reports as minimised.
  execFileSync("xdotool", ["windowunmap", "--sync", id]);
  try {
    await app.waitFor(async () => (await app.invoke("plugin:window|is_minimized", { label: "main" })).value === true, 5000,
      "the window minimised");
    await app.driver.executeScript(`${PLAYER}.play();`);
    await app.waitFor(() => notifications.calls().length > 0, 10000, "the notification");
    let calls = notifications.calls();
    assert.equal(calls.length, 1);
    assert.equal(calls[0].summary, "Long Tone");
    assert.equal(calls[0].body, "Artist A\nAlbum <One> & Co");
    assert.ok(calls[0].hints.includes("suppress-sound"));
    assert.ok(calls[0].hints.includes("image-data"), "the embedded cover as the icon");
    // A server that reads the body as markup gets the tag texts escaped, so it shows
    // them as they are.
    notifications.setCapabilities(["body", "body-markup"]);
    await app.driver.executeScript(`${PLAYER}.pause();`);
    await app.driver.executeScript(`${PLAYER}.play();`);
    await app.waitFor(() => notifications.calls().length > 1, 10000, "the second notification");
    calls = notifications.calls();
    assert.equal(calls.length, 2);
    assert.equal(calls[1].summary, "Long Tone");
    assert.equal(calls[1].body, "Artist A\nAlbum &lt;One&gt; &amp; Co");
  } finally {
    execFileSync("xdotool", ["windowmap", "--sync", id]);
    await app.driver.executeScript(`${PLAYER}.pause();`);
  }
});

test("a track whose file was removed stops playback and says so", async () => {
  rmSync(tracks[1].path);
  await play(tracks[1]);
  const text = "The track file could not be found. It may be due to a file move or an unmounted partition.";
  await until(app, `document.body.textContent.includes(${JSON.stringify(text)})`, 15000, "the missing-file toast");
  const state = await app.driver.executeScript(`return ${PLAYER}.getState();`);
  assert.deepEqual(state.queue, []);
  assert.equal(state.queueCursor, null);
});
