// Shared helpers of the journey tests: generated audio, a seeded synthetic
// library written straight into the program's own database, page navigation,
// bounded waits on page conditions, and artifacts kept under the build folder.
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { binaryPath, launch } from "../harness.js";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------
// Audio

/**
 * Writes a tagged tone of `seconds` seconds to `path` (the extension picks the
 * format: mp3, flac, ogg, wav ...). `tags` are ffmpeg metadata keys (title,
 * artist, album_artist, album, genre, track, date).
 */
export function makeTone(path, { seconds = 3, frequency = 440, tags = {}, pictures = [] } = {}) {
  mkdirSync(dirname(path), { recursive: true });
  const metadata = Object.entries(tags).flatMap(([key, value]) => ["-metadata", `${key}=${value}`]);
  // Embedded pictures (MP3, FLAC, M4A): each an attached picture stream, copied as it is.
  const withPictures = pictures.length === 0 ? [] : [
    ...pictures.flatMap((picture) => ["-i", picture]),
    "-map", "0", ...pictures.flatMap((_, i) => ["-map", String(i + 1)]),
    "-c:v", "copy", "-disposition:v", "attached_pic",
    ...(path.endsWith(".mp3") ? ["-id3v2_version", "3"] : []),
  ];
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `sine=frequency=${frequency}:duration=${seconds}`,
    ...withPictures,
    ...metadata,
    path,
  ]);
  return path;
}

/**
 * Writes a PNG of random noise, `width` by `height` pixels: it does not
 * compress, so it is about width * height * 3 bytes (2600 x 2600: 20 MB).
 */
export function makeNoisePicture(path, { width, height, seed = 1 }) {
  mkdirSync(dirname(path), { recursive: true });
  const pixels = Buffer.alloc(width * height * 3);
  const next = random(seed);
  for (let i = 0; i + 4 <= pixels.length; i += 4) pixels.writeUInt32LE(Math.floor(next() * 0x100000000), i);
  const ppm = Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), pixels]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "image2pipe", "-c:v", "ppm", "-i", "-", path], {
    input: ppm,
    maxBuffer: 1 << 20,
  });
  return path;
}

/**
 * Writes a FLAC of `seconds` seconds whose header holds three pictures of noise of
 * 14.5 MB each (they do not compress): its header takes a while to read.
 */
export function makePicturesFlac(path, { seconds, title }) {
  const pictures = mkdtempSync(join(tmpdir(), "sonavel-pictures-"));
  try {
    const three = [1, 2, 3].map((seed) => makeNoisePicture(join(pictures, `p${seed}.png`), { width: 2200, height: 2200, seed }));
    return makeTone(path, { seconds, pictures: three, tags: { title } });
  } finally {
    rmSync(pictures, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// Configuration and database

/** A `setup` for launch() that writes `sonavel/config.toml` with the given TOML lines. */
export function withConfig(...lines) {
  return (home) => {
    mkdirSync(join(home, "sonavel"), { recursive: true });
    writeFileSync(join(home, "sonavel", "config.toml"), lines.join("\n") + "\n");
  };
}

/**
 * Lets the program create and migrate its database in `home` (one launch that
 * waits until the library answers), so that rows can then be written with the
 * program's own schema. Returns the database's path.
 */
export async function createDatabase(home, setup) {
  const app = await launch({ home, setup });
  try {
    await app.waitFor(async () => (await app.invoke("plugin:database|get_all_tracks", {})).ok, 20000, "the library database");
  } finally {
    await app.stop();
  }
  const db = join(home, "sonavel", "sonavel.db");
  if (!existsSync(db)) throw new Error(`no database at ${db}`);
  return db;
}

// How long the sqlite3 shell waits for a write the program holds (its start-up
// checkpoints and migrates the library while the page loads) before "database is locked".
const SQLITE_BUSY_MS = 30000;

/** Runs SQL text through the sqlite3 command-line shell, waiting for a lock another connection holds. */
export function sqlite(db, sql) {
  const run = spawnSync("sqlite3", ["-bail", "-cmd", `.timeout ${SQLITE_BUSY_MS}`, db], { input: sql, encoding: "utf8", maxBuffer: 1 << 28 });
  if (run.status !== 0) throw new Error(`sqlite3 failed (${run.status}): ${run.stderr}`);
  return run.stdout;
}

/** A small deterministic generator (mulberry32), so a seeded library is the same on every run. */
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = [
  "love", "night", "fire", "Ébène", "cœur", "sombre", "dream", "river", "Mañana", "corazón", "Straße", "über",
  "light", "shadow", "golden", "Żółw", "blue", "midnight", "city", "ocean", "Ångström", "été", "rain", "wild",
  "heart", "echo", "silver", "naïve", "song", "road", "storm", "Søren", "velvet", "crème", "winter", "glass",
];
const GENRES = ["Rock", "Pop", "Jazz", "Électronique", "Hip-Hop", "Classical", "Folk", "Metal", "Soul", "Chanson", "Ambient", "Blues"];

/**
 * Generates `count` synthetic tracks with realistic text lengths, accented
 * names and missing numbers. Paths need not exist.
 */
export function syntheticTracks(count, seed = 1) {
  const rnd = random(seed);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const phrase = (min, max) => {
    const n = min + Math.floor(rnd() * (max - min + 1));
    const words = Array.from({ length: n }, () => pick(WORDS));
    words[0] = words[0][0].toUpperCase() + words[0].slice(1);
    return words.join(" ");
  };
  const hex = (n) => Array.from({ length: n }, () => Math.floor(rnd() * 16).toString(16)).join("");
  const artists = Array.from({ length: Math.max(1, Math.floor(count / 40)) }, () => phrase(1, 3));
  const tracks = [];
  let album = null;
  let albumArtist = null;
  let trackNo = 0;
  for (let i = 0; i < count; i++) {
    if (album === null || rnd() < 0.09) {
      album = phrase(1, 5);
      albumArtist = pick(artists);
      trackNo = 0;
    }
    trackNo++;
    const featured = rnd() < 0.15 ? [albumArtist, pick(artists)] : [albumArtist];
    const title = phrase(1, 7);
    tracks.push({
      id: `${hex(8)}-${hex(4)}-3${hex(3)}-${(8 + Math.floor(rnd() * 4)).toString(16)}${hex(3)}-${hex(12)}`,
      path: `/synthetic/music/${albumArtist}/${album}/${String(trackNo).padStart(2, "0")} ${title} ${i}.mp3`,
      title,
      album,
      album_artist: albumArtist,
      artists: featured,
      genres: rnd() < 0.1 ? [] : [pick(GENRES)],
      year: rnd() < 0.2 ? null : 1960 + Math.floor(rnd() * 65),
      duration: 60 + Math.floor(rnd() * 420),
      track_no: rnd() < 0.25 ? null : trackNo,
      track_of: rnd() < 0.5 ? null : trackNo + Math.floor(rnd() * 10),
      disk_no: rnd() < 0.6 ? null : 1,
      disk_of: rnd() < 0.7 ? null : 1,
      is_compilation: rnd() < 0.05,
    });
  }
  return tracks;
}

const sqlText = (value) => (value === null || value === undefined ? "NULL" : `'${String(value).replaceAll("'", "''")}'`);
const sqlNumber = (value) => (value === null || value === undefined ? "NULL" : String(Number(value)));

/** Writes tracks into the `tracks` table of an existing database, in one transaction. */
export function insertTracks(db, tracks) {
  const rows = tracks.map(
    (t) =>
      `(${sqlText(t.id)},${sqlText(t.path)},${sqlText(t.title)},${sqlText(t.album)},${sqlText(t.album_artist)},` +
      `${sqlText(JSON.stringify(t.artists))},${sqlText(JSON.stringify(t.genres))},${sqlNumber(t.year)},${sqlNumber(t.duration)},` +
      `${sqlNumber(t.track_no)},${sqlNumber(t.track_of)},${sqlNumber(t.disk_no)},${sqlNumber(t.disk_of)},${t.is_compilation ? 1 : 0})`,
  );
  const chunks = [];
  for (let i = 0; i < rows.length; i += 500) {
    chunks.push(
      "INSERT INTO tracks (id,path,title,album,album_artist,artists,genres,year,duration,track_no,track_of,disk_no,disk_of,is_compilation) VALUES\n" +
        rows.slice(i, i + 500).join(",\n") + ";",
    );
  }
  sqlite(db, `BEGIN;\n${chunks.join("\n")}\nCOMMIT;\n`);
}

// ---------------------------------------------------------------------------
// Page

/** Sets the page's route (hash history). */
export function go(app, route) {
  return app.driver.executeScript("window.location.hash = arguments[0];", route);
}

/** Evaluates `expression` in the page until it is truthy; resolves to its value. */
export function until(app, expression, ms = 10000, what = expression) {
  return app.waitFor(() => app.driver.executeScript(`return (${expression});`), ms, what);
}

/** The page's player (the window global the page publishes for inspection). */
export const PLAYER = "window.__QUORVEL_PLAYER";

/**
 * Chooses the queue entry `index` and waits until it sounds: the chosen source is
 * the element's and its position has advanced `soundingS` while playing (from where
 * it stood once the source had its header). Resolves to `{ ms, loads }` (loads of the
 * chosen source: more than one when a stalled start was loaded again), or, when it
 * did not sound, to what the element showed: its error, the player's own error (a
 * start it gave up on), or how it stood after `limitMs`. The driver's script time-out
 * must exceed `limitMs`.
 */
export function playUntilSounding(app, index, limitMs, soundingS) {
  return app.driver.executeAsyncScript(`
    const [index, limit, sounding, finish] = arguments;
    const player = ${PLAYER};
    const audio = player.audio;
    const start = performance.now();
    let loads = 0;
    const counting = () => loads++;
    audio.addEventListener("loadstart", counting);
    let failed = null;
    const failing = (error) => (failed = String((error && error.message) || error));
    player.on("error", failing);
    const done = (result) => (audio.removeEventListener("loadstart", counting), player.off("error", failing), finish(result));
    player.startFromQueue(index).catch(() => {});
    let from = null;
    const check = () => {
      const waited = Math.round(performance.now() - start);
      const chosen = player.getQueueCursor() === index && loads > 0 && !audio.seeking;
      if (chosen && from === null && audio.readyState >= 1) from = audio.currentTime;
      if (chosen && from !== null && !audio.paused && audio.currentTime - from >= sounding) return done({ ms: waited, loads });
      if (audio.error || failed !== null || waited > limit) {
        return done({ waited, loads, error: audio.error && audio.error.code, failed, readyState: audio.readyState,
                      networkState: audio.networkState, paused: audio.paused, seeking: audio.seeking, time: audio.currentTime });
      }
      setTimeout(check, 20);
    };
    check();`, index, limitMs, soundingS);
}

/** Folder for files the journeys keep (screenshots): `<build folder>/e2e-artifacts`. */
export function artifactsDir() {
  const dir = process.env.SONAVEL_E2E_ARTIFACTS ?? join(dirname(binaryPath()), "e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Saves a WebDriver screenshot of the window as `<artifacts>/<name>.png`; returns its path. */
export async function screenshot(app, name) {
  const path = join(artifactsDir(), `${name}.png`);
  writeFileSync(path, Buffer.from(await app.driver.takeScreenshot(), "base64"));
  return path;
}

// ---------------------------------------------------------------------------
// Network

/**
 * A loopback HTTP relay in front of `target` (e.g. the stream server's URL)
 * that records each request's path, Range header and the status it got.
 * `bytesPerSecond` slows the answers down, so that a media element has not
 * yet fetched the whole file when it seeks.
 */
export async function recordingRelay(target, { bytesPerSecond = 0 } = {}) {
  const http = await import("node:http");
  const requests = [];
  const server = http.createServer((req, res) => {
    const entry = { path: req.url, range: req.headers.range ?? null, status: null };
    requests.push(entry);
    const upstream = http.request(
      `${target}${req.url}`,
      { method: req.method, headers: { ...req.headers, host: new URL(target).host } },
      (answer) => {
        entry.status = answer.statusCode;
        res.writeHead(answer.statusCode, answer.headers);
        if (!bytesPerSecond) return answer.pipe(res);
        answer.on("data", (chunk) => {
          answer.pause();
          res.write(chunk);
          setTimeout(() => answer.resume(), (chunk.length / bytesPerSecond) * 1000);
        });
        answer.on("end", () => res.end());
      },
    );
    upstream.on("error", () => res.destroy());
    res.on("close", () => upstream.destroy());
    req.pipe(upstream);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
  };
}

// ---------------------------------------------------------------------------
// Native dialogs (X11, through xdotool)

/** X ids of the visible top-level windows. */
export function visibleWindows() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--class", "."], { encoding: "utf8" }).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

/**
 * Answers the native file dialog that opens after `before` (a visibleWindows()
 * list) was taken: types `text` into its focused name field and confirms.
 * Resolves to the dialog's window id.
 */
export async function answerFileDialog(before, text, ms = 15000) {
  let dialog;
  const end = Date.now() + ms;
  while (!(dialog = visibleWindows().find((id) => !before.includes(id)))) {
    if (Date.now() > end) throw new Error("no file dialog opened");
    await sleep(100);
  }
  await sleep(500); // the dialog maps before its widgets take input
  execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
  execFileSync("xdotool", ["key", "--window", dialog, "ctrl+a"]);
  execFileSync("xdotool", ["type", "--window", dialog, "--delay", "20", text]);
  await sleep(300);
  execFileSync("xdotool", ["key", "--window", dialog, "Return"]);
  return dialog;
}

/**
 * Picks an entry of the native menu that has just popped up: the menu holds the
 * keyboard while it is open, so xdotool's keys walk it (insensitive items and
 * separators are skipped by the arrow keys).
 */
export async function pickFromMenu(...keys) {
  await sleep(700);
  execFileSync("xdotool", ["key", "--delay", "150", ...keys]);
}

// ---------------------------------------------------------------------------
// Real pointer input (X11, through xdotool)

/** X id of window "main" on screen. */
export function mainWindowId() {
  const [id] = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Sonavel$"], { encoding: "utf8" }).split("\n");
  if (!id) throw new Error("window main is not on screen");
  return id;
}

/** Screen position of a point of `element` (its centre, moved by dx, dy CSS pixels); the menu bar must be hidden. */
export async function screenPoint(app, element, dx = 0, dy = 0) {
  const rect = await app.driver.executeScript(
    "const r = arguments[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, devicePixelRatio];", element);
  const shell = execFileSync("xdotool", ["getwindowgeometry", "--shell", mainWindowId()], { encoding: "utf8" });
  const g = Object.fromEntries(shell.trim().split("\n").map((l) => l.split("=")));
  return { x: Math.round(Number(g.X) + (rect[0] + dx) * rect[2]), y: Math.round(Number(g.Y) + (rect[1] + dy) * rect[2]) };
}

/**
 * A real double-click on `element`: the X server stamps both clicks, so a
 * loaded machine cannot stretch them apart into two single clicks.
 */
export async function doubleClickOn(app, element) {
  const { x, y } = await screenPoint(app, element);
  execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y), "click", "--repeat", "2", "--delay", "60", "1"]);
}

/** Presses on `from`, moves in small steps to `to` (elements) and releases there. */
export async function dragOnto(app, from, to) {
  const a = await screenPoint(app, from);
  const b = await screenPoint(app, to);
  const move = (x, y) => execFileSync("xdotool", ["mousemove", "--sync", String(Math.round(x)), String(Math.round(y))]);
  move(a.x, a.y);
  execFileSync("xdotool", ["mousedown", "1"]);
  try {
    for (let i = 1; i <= 10; i++) {
      move(a.x + ((b.x - a.x) * i) / 10, a.y + ((b.y - a.y) * i) / 10);
      await sleep(40);
    }
    await sleep(200);
  } finally {
    execFileSync("xdotool", ["mouseup", "1"]);
  }
}
