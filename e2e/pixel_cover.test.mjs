// A cover of 99 bytes whose header claims 20000×20000 pixels, beside a playing track
// or in its tag: decoded, it would be a 1.6 GB bitmap in the web process. The cover
// lookup judges the size the header declares and answers no cover, so the window
// keeps answering, the web process stays its size and the track sounds on. The same
// for a GIF of 4.6 KB holding 200 frames on an 8000×8000 screen (exactly the bound
// for one frame), each of which the web view decodes onto a bitmap of 256 MB: it is
// judged by its pixels times its frames.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, sleep, until, withConfig } from "./helpers/index.mjs";
import { answerTime, webProcessMb } from "./helpers/processes.mjs";

let app;
let music;
let track;
let tagged;
let animated;
let animation;
let framesFolder;

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; ++k) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/**
 * A PNG whose header says `side` × `side` pixels of 8-bit grey, holding one row of
 * zeros: a decoder that gets the row sets up the whole picture. 99 bytes for 20000.
 */
function pngClaiming(side) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([8, 0, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.alloc(side + 1), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/**
 * A GIF whose screen is `side` × `side`, holding `frames` frames of one pixel each (a
 * graphic control extension, a 1×1 image) and a looping extension: 4,639 bytes for 200.
 */
function gifFrames(side, frames) {
  const le16 = (v) => [v & 0xff, (v >> 8) & 0xff];
  const bytes = [...Buffer.from("GIF89a", "latin1"), ...le16(side), ...le16(side), 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
    0x21, 0xff, 0x0b, ...Buffer.from("NETSCAPE2.0", "latin1"), 3, 1, 0, 0, 0];
  for (let i = 0; i < frames; ++i) {
    bytes.push(0x21, 0xf9, 4, 4, 1, 0, 0, 0, 0x2c, ...le16(i % side), ...le16(i % side), 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0);
  }
  bytes.push(0x3b);
  return Buffer.from(bytes);
}

/** `mp3` with an ID3v2.3 tag in front holding `picture` as its front cover (APIC). */
function withFrontCover(mp3, picture) {
  const frame = Buffer.concat([Buffer.from("\0image/png\0\x03\0", "latin1"), picture]);
  const frameHead = Buffer.alloc(10);
  frameHead.write("APIC", 0, "latin1");
  frameHead.writeUInt32BE(frame.length, 4);
  const size = frameHead.length + frame.length;
  const tagHead = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, (size >> 21) & 0x7f, (size >> 14) & 0x7f, (size >> 7) & 0x7f, size & 0x7f]);
  writeFileSync(mp3, Buffer.concat([tagHead, frameHead, frame, readFileSync(mp3)]));
}

before(async () => {
  music = tempDir("sonavel-e2e-pixel-cover-");
  makeTone(join(music, "long.ogg"), { seconds: 60, tags: { title: "Long", artist: "Someone", album: "Far" } });
  const png = pngClaiming(20000);
  assert.equal(png.length, 99);
  writeFileSync(join(music, "cover.png"), png);
  // Another folder: the picture in the track's tag (the tag the player reads, in
  // front of the one ffmpeg wrote), none beside it.
  const mp3 = join(music, "tagged", "long.mp3");
  makeTone(mp3, { seconds: 60 });
  withFrontCover(mp3, png);
  // Apart from both (the folder search walks the folders below a track's): the
  // animated GIF beside a track.
  framesFolder = tempDir("sonavel-e2e-frames-cover-");
  makeTone(join(framesFolder, "frames.ogg"), { seconds: 60, tags: { title: "Frames", artist: "Someone", album: "Far" } });
  const gif = gifFrames(8000, 200);
  assert.equal(gif.length, 4639);
  animation = join(framesFolder, "cover.gif");
  writeFileSync(animation, gif);
  app = await launch({ setup: withConfig('language = "en"') });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music, framesFolder], refresh: false });
  assert.equal(scan.ok, true, JSON.stringify(scan));
  const tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  track = tracks.find((t) => t.path.endsWith("long.ogg"));
  tagged = tracks.find((t) => t.path.endsWith("long.mp3"));
  animated = tracks.find((t) => t.path.endsWith("frames.ogg"));
  assert.ok(track && tagged && animated, JSON.stringify(tracks));
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
  if (framesFolder) rmSync(framesFolder, { recursive: true, force: true });
});

const position = () => app.driver.executeScript(`return ${PLAYER}.audio.paused ? -1 : ${PLAYER}.audio.currentTime;`);

/**
 * Plays `track` (the page shows its cover in the playing bar and the media session)
 * and watches the window for 12 s: commands answered within a second, the web
 * process within 300 MB of its size, the track's position going on with the clock.
 */
async function playAndWatch(t, track, picture) {
  await sleep(1000);
  const before = webProcessMb(app);
  await app.driver.executeScript(`${PLAYER}.start([arguments[0]], arguments[0].id, { type: "library" });`, track);
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`, 15000, "the track playing");
  if (picture) {
    // The page also asks for the picture itself, as an image: what a page with the
    // file's path would do.
    await app.driver.executeScript(`
      window.__picture = "waiting";
      const image = new Image();
      image.onload = () => (window.__picture = "loaded");
      image.onerror = () => (window.__picture = "refused");
      image.src = arguments[0];
      document.body.append(image);`, `asset://localhost/${encodeURIComponent(picture)}`);
  }

  const times = [];
  let most = before;
  const startedAt = Date.now();
  const from = await position();
  const end = startedAt + 12000;
  while (Date.now() < end) {
    times.push(await answerTime(app, 1000));
    most = Math.max(most, webProcessMb(app));
    await sleep(200);
  }
  const to = await position();
  const wall = (Date.now() - startedAt) / 1000;
  t.diagnostic(`answers in ms: ${times.join(" ")}; web process ${before.toFixed(0)} MB before, at most ${most.toFixed(0)} MB; ` +
    `position ${from.toFixed(1)} s → ${to.toFixed(1)} s over ${wall.toFixed(1)} s`);
  assert.ok(times.every((ms) => ms < 1000), `commands without an answer within a second: ${times.join(" ")}`);
  assert.ok(most - before < 300, `the web process grew from ${before.toFixed(0)} MB to ${most.toFixed(0)} MB`);
  // Sounding: the position went on with the clock, not merely moved.
  assert.ok(from >= 0 && to - from >= 0.75 * wall, `the position went from ${from} s to ${to} s in ${wall.toFixed(1)} s`);
  assert.equal((await app.invoke("plugin:cover|get_cover", { path: track.path })).value, null);
  if (picture) assert.equal(await app.driver.executeScript("return window.__picture;"), "refused");
}

test("a 99-byte cover claiming 20000×20000 beside the playing track: commands answered, the web process its size, the track sounding", async (t) => {
  await playAndWatch(t, track);
});

test("the same picture in the playing track's tag: the same", async (t) => {
  await playAndWatch(t, tagged);
});

test("a 4.6 KB GIF of 200 frames on an 8000×8000 screen beside the playing track: the same, and the page that asks for it anyway is refused", async (t) => {
  await playAndWatch(t, animated, animation);
});
