// A big library in the real window, at the default settings: 50,000 tracks travel
// to the page out of band (through the program's web-process extension, as any
// reply above the size threshold does), and the library view shows, scrolls,
// searches and sorts all of them as a user sees it. The expected order and
// matches are worked out here from the generated rows, independently of the page.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { createDatabase, insertTracks, screenshot, syntheticTracks, until, withConfig } from "./helpers/index.mjs";

// The default threshold, whatever the caller's environment says.
delete process.env.SONAVEL_BULK_MIN_BYTES;

const COUNT = 50000;

// Texts a byte-level or escaping slip would spoil, at known ids.
const ODD = {
  accented: {
    id: "0dd00001-0000-4000-8000-000000000001",
    title: "Déjà vu à l'été", artists: ["Aaliyah Beyoncé"], album: "Café Ñandú", genres: ["Électronique"], track_no: 1,
  },
  quoted: {
    id: "0dd00002-0000-4000-8000-000000000002",
    title: 'Say "yes" \\ or \\\\ "no" \\n', artists: ["Aaliyah Beyoncé"], album: "Café Ñandú", genres: ["Rock"], track_no: 2,
  },
  cjk: {
    id: "0dd00003-0000-4000-8000-000000000003",
    title: "夜に駆ける", artists: ["椎名林檎"], album: "東京事変", genres: ["J-Pop", "ロック"], track_no: 1,
  },
  emoji: {
    id: "0dd00004-0000-4000-8000-000000000004",
    title: "🎵 Fire 🔥", artists: ["🤖 Robot"], album: "👩‍👩‍👧 Family", genres: [], track_no: null,
  },
  // Found by "beyonce" as typed; the capital É only once its accent is folded.
  plain: {
    id: "0dd00005-0000-4000-8000-000000000005",
    title: "Beyonce tribute", artists: ["Velvet Ocean"], album: "Covers", genres: ["Pop"], track_no: 3,
  },
  capital: {
    id: "0dd00006-0000-4000-8000-000000000006",
    title: "Halo", artists: ["Winter Glass"], album: "BEYONCÉ LIVE", genres: ["Soul"], track_no: 7,
  },
};

// ---------------------------------------------------------------------------
// The library's rules for the expected values: text in one normal form (lower
// case, common accents folded), search by substring of four forms, sort by keys.

const ACCENTS = {
  A: "ÀÁÂÃÄÅĄĀ", a: "àáâãäåąāảạăằắẳẵặầấẩẫậ", C: "ÇĆČ", c: "çćč", D: "Ð", d: "đ",
  E: "ÈÉÊËĘĒ", e: "èéêëðęēẻẽẹềếểễệ", G: "ĞĢ", g: "ğģ", I: "ÌÍÎÏĪİ", i: "ìíîïīỉĩịı", K: "Ķ", k: "ķ",
  L: "ŁĻ", l: "łļ", N: "ÑŅŃ", n: "ñņń", O: "ÒÓÔÕÖØ", o: "òóôõöøỏọồốổỗộơờớởỡợ", S: "ŠŚŞ", s: "šśş",
  U: "ÙÚÛÜŪ", u: "ùúûüūủũụưừứửữự", Y: "Ÿ", y: "ÿýỳỹỵỷ", Z: "ŽŹŻ", z: "žźż",
};
const FOLD = new Map(Object.entries(ACCENTS).flatMap(([plain, chars]) => [...chars].map((c) => [c, plain])));
const normal = (text) => text.split("").map((unit) => FOLD.get(unit) ?? unit).join("").toLowerCase();
const form = (text) => normal(text.toLowerCase());

function formsOf(track) {
  return {
    artists: form(track.artists.join(",")),
    album: form(track.album),
    genres: form(track.genres.join(",")),
    title: form(track.title),
  };
}

const KEYS = {
  Artist: ["artists", "album", "disk_no", "track_no"],
  Title: ["title", "artists", "album", "disk_no", "track_no"],
  Duration: ["duration", "artists", "album", "disk_no", "track_no"],
  Album: ["album", "artists", "disk_no", "track_no"],
  Genre: ["genres", "artists", "album", "disk_no", "track_no"],
};

function compareKey(a, b, key) {
  if (key === "disk_no" || key === "track_no" || key === "duration") {
    const x = a.track[key];
    const y = b.track[key];
    if (x === y) return 0;
    if (x === null) return 1; // an absent number after every present one
    if (y === null) return -1;
    return x - y;
  }
  const x = a.forms[key];
  const y = b.forms[key];
  return x < y ? -1 : x > y ? 1 : 0; // UTF-16 code units
}

/** The tracks in the order the library view shows them; "Dsc" turns the first key only. */
function sorted(tracks, by, order) {
  const keys = KEYS[by];
  const entries = tracks.map((track, index) => ({ track, index, forms: formsOf(track) }));
  entries.sort((a, b) => {
    for (const [n, key] of keys.entries()) {
      const c = compareKey(a, b, key);
      if (c !== 0) return n === 0 && order !== "Asc" ? -c : c;
    }
    return a.index - b.index;
  });
  return entries.map((e) => e.track);
}

function matching(tracks, typed) {
  const term = normal(typed);
  return tracks.filter((t) => Object.values(formsOf(t)).some((f) => f.includes(term)));
}

function duration(value) {
  const t = Math.trunc(value);
  const two = (n) => String(n).padStart(2, "0");
  const h = Math.trunc(t / 3600);
  const ms = `${two(Math.trunc(t / 60) % 60)}:${two(t % 60)}`;
  return h > 0 ? `${two(h)}:${ms}` : ms;
}

/** The footer's library status for these tracks. */
const summary = (tracks) =>
  `${tracks.length.toLocaleString("en")} ${tracks.length === 1 ? "track" : "tracks"}, ` +
  duration(tracks.reduce((sum, t) => sum + t.duration, 0));

/** What a row shows: title, duration, artists, album, genres. */
const cells = (t) => [t.title, duration(t.duration), t.artists.join(", "), t.album, t.genres.join(", ")];

// ---------------------------------------------------------------------------
// The library

/** 50,000 generated tracks with the odd ones among them; no two equal on every sort key, so each order is one. */
function makeLibrary() {
  const tracks = syntheticTracks(COUNT - Object.keys(ODD).length, 17);
  const base = tracks[0];
  const odd = Object.values(ODD).map((o) => ({
    ...base, year: 2001, duration: 241, track_of: null, disk_no: null, disk_of: null, is_compilation: false,
    album_artist: o.artists[0], path: `/synthetic/odd/${o.id}.mp3`, ...o,
  }));
  for (const [n, track] of odd.entries()) tracks.splice(1000 + n * 8000, 0, track);
  const seen = new Set();
  for (const [i, t] of tracks.entries()) {
    const f = formsOf(t);
    let key = `${f.artists}\0${f.album}\0${t.disk_no}\0${t.track_no}`;
    if (seen.has(key)) {
      t.track_no = 1000 + i; // beyond any generated number
      key = `${f.artists}\0${f.album}\0${t.disk_no}\0${t.track_no}`;
    }
    seen.add(key);
  }
  assert.equal(tracks.length, COUNT);
  return tracks;
}

// ---------------------------------------------------------------------------
// The page

const LIST = `document.querySelector('[role="listbox"][aria-label="Track list"]')`;

/** The rows drawn, top to bottom: { id, cells }. */
function drawnRows(app) {
  return app.driver.executeScript(`
    const list = ${LIST};
    if (!list) return [];
    return [...list.querySelectorAll('[role="option"][data-track-id]')]
      .map((row) => ({ top: row.getBoundingClientRect().top, id: row.getAttribute("data-track-id"),
                       cells: [...row.children].slice(1).map((cell) => cell.textContent) }))
      .sort((a, b) => a.top - b.top)
      .map(({ id, cells }) => ({ id, cells }));`);
}

const status = (app) => app.driver.executeScript(`return document.querySelector('[aria-label="Library status"]')?.textContent ?? null;`);

/**
 * Waits until the rows drawn are a run of `expected` (its start, or its end with
 * `atEnd`), at least `min` of them, then checks what each row shows.
 */
async function expectRows(app, expected, { atEnd = false, min = 15, what = "rows", ms = 20000 } = {}) {
  let rows = [];
  const fits = () => {
    if (rows.length < Math.min(min, expected.length)) return false;
    const run = atEnd ? expected.slice(expected.length - rows.length) : expected.slice(0, rows.length);
    return rows.length <= expected.length && rows.every((row, i) => row.id === run[i].id);
  };
  try {
    await app.waitFor(async () => ((rows = await drawnRows(app)), fits()), ms, what);
  } catch {
    // Show what the window has instead.
    const want = (atEnd ? expected.slice(-Math.max(rows.length, 3)) : expected.slice(0, Math.max(rows.length, 3))).map((t) => t.id);
    const shown = await app.driver.executeScript(`return document.querySelector("main")?.innerText ?? document.body.innerText;`);
    assert.deepEqual(rows.map((r) => r.id), want, `${what}: the rows drawn (the window shows: ${JSON.stringify(shown.slice(0, 300))})`);
  }
  const run = atEnd ? expected.slice(expected.length - rows.length) : expected.slice(0, rows.length);
  assert.deepEqual(rows.map((r) => r.cells), run.map(cells), `${what}: what the rows show`);
  return rows;
}

const scrollList = (app, where) =>
  app.driver.executeScript(`const list = ${LIST}; list.scrollTop = arguments[0] === "end" ? list.scrollHeight : 0;`, where);

const expectStatus = (app, tracks) =>
  app.waitFor(async () => (await status(app)) === summary(tracks), 20000, `the status "${summary(tracks)}"`).catch(async () =>
    assert.equal(await status(app), summary(tracks), "the footer's library status"));

// ---------------------------------------------------------------------------

let home;
let app;
let tracks;

before(async () => {
  home = tempDir("sonavel-e2e-big-library-");
  // The window opens on the playlists, so that the test can watch the library's
  // first read from the page once the library view is opened.
  const setup = withConfig('language = "en"', 'default_view = "Playlists"');
  tracks = makeLibrary();
  const db = await createDatabase(home, setup);
  insertTracks(db, tracks);
  app = await launch({ home, setup });
  await app.invoke("plugin:app-menu|show_window");
  await until(app, `typeof window.__SONAVEL_BULK__ === "function" && document.querySelector('a[aria-label="Library"]')`, 20000, "the page");
});

after(async () => {
  await app?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("opening the library shows its first rows and the status of 50,000 tracks, read out of band", async () => {
  // Counts what the page takes through the extension's function (kept by the
  // page's bridge at each call, so a wrapper put in now is the one it uses).
  await app.driver.executeScript(`
    const real = window.__SONAVEL_BULK__;
    window.__bulk = [];
    const watching = (id, callback) => real(id, (error, value) => {
      window.__bulk.push(error == null ? (Array.isArray(value) ? value.length : typeof value) : "error: " + error);
      callback(error, value);
    });
    watching.version = real.version;
    window.__SONAVEL_BULK__ = watching;
    // Every text the footer's status shows from now on.
    const status = document.querySelector('[aria-label="Library status"]');
    window.__statuses = [status.textContent];
    new MutationObserver(() => window.__statuses.push(status.textContent))
      .observe(status, { subtree: true, childList: true, characterData: true });`);
  await app.driver.findElement(By.css('a[aria-label="Library"]')).click();
  const expected = sorted(tracks, "Artist", "Asc");
  // Bounded generously: the first read of a big library on a loaded machine.
  const first = await expectRows(app, expected, { what: "the library's first rows", ms: 60000 });
  await expectStatus(app, tracks);
  // While the library was read the footer said nothing (no "0 tracks"), then its count.
  const statuses = await app.driver.executeScript("return window.__statuses;");
  assert.deepEqual([...new Set(statuses)], ["", summary(tracks)], "what the footer showed while the library was read");
  assert.deepEqual(await app.driver.executeScript("return window.__bulk;"), [COUNT], "the list did not come out of band");
  assert.match(app.output(), /\[DatabaseBridge\] getAllTracks \(\d+ms\)/);
  // The accented track and the one with quotes and backslashes lead the default order.
  assert.deepEqual(first.slice(0, 2).map((r) => r.id), [ODD.accented.id, ODD.quoted.id]);
  await screenshot(app, "big-library");
});

test("scrolling to the very end shows the last tracks of the order", async () => {
  const expected = sorted(tracks, "Artist", "Asc");
  await scrollList(app, "end");
  const last = await expectRows(app, expected, { atEnd: true, what: "the last rows" });
  // The CJK artist's track, then the emoji artist's, close the list.
  assert.deepEqual(last.slice(-2).map((r) => r.id), [ODD.cjk.id, ODD.emoji.id]);
  await scrollList(app, "top");
  await expectRows(app, expected, { what: "the first rows again" });
});

test("typing a search narrows the list to its matches, accents folded; clearing brings every track back", async () => {
  const box = await app.driver.findElement(By.css('input[aria-label="Search library"]'));
  const clear = () => app.driver.findElement(By.css('button[aria-label="Clear search"]')).click();
  const order = (list) => sorted(list, "Artist", "Asc");

  await box.click();
  await box.sendKeys("beyonce");
  const few = order(matching(tracks, "beyonce"));
  assert.deepEqual(new Set(few.map((t) => t.id)), new Set([ODD.accented.id, ODD.quoted.id, ODD.plain.id, ODD.capital.id]));
  const rows = await expectRows(app, few, { what: "the matches of beyonce" });
  assert.equal(rows.length, few.length);
  await expectStatus(app, few);
  await clear();
  await expectStatus(app, tracks);

  // A term found in thousands of tracks, only in accented words.
  await box.click();
  await box.sendKeys("ebene");
  const many = order(matching(tracks, "ebene"));
  assert.ok(many.length > 1000, `${many.length} matches`);
  assert.equal(tracks.filter((t) => JSON.stringify(t).toLowerCase().includes("ebene")).length, 0);
  await scrollList(app, "top");
  await expectRows(app, many, { what: "the matches of ebene" });
  await expectStatus(app, many);
  await scrollList(app, "end");
  await expectRows(app, many, { atEnd: true, what: "the last matches of ebene" });

  await clear();
  await expectStatus(app, tracks);
  await scrollList(app, "top");
  await expectRows(app, order(tracks), { what: "every track again" });
});

test("a click on a column header sorts by it, and the order stays after a reload", async () => {
  const header = (label) =>
    app.driver.findElement(By.xpath(`//*[@role="group" and @aria-label="Track list sorting options"]//button[normalize-space(.)="${label}"]`));
  await scrollList(app, "top");
  await header("Title").click();
  await expectRows(app, sorted(tracks, "Title", "Asc"), { what: "the rows by title" });
  await header("Title").click();
  const descending = sorted(tracks, "Title", "Dsc");
  await expectRows(app, descending, { what: "the rows by title, descending" });

  const config = join(app.storageDir, "config.toml");
  await app.waitFor(() => /library_sort_order = "Dsc"/.test(readFileSync(config, "utf8")), 10000, "the stored order");
  assert.match(readFileSync(config, "utf8"), /library_sort_by = "Title"/);

  // The mark goes with the old document, so the wait below sees only the new one.
  await app.driver.executeScript("window.__beforeReload = true; location.reload();");
  await until(app, `!window.__beforeReload && document.readyState === "complete" && ${LIST}`, 60000, "the reloaded library view");
  await scrollList(app, "top");
  await expectRows(app, descending, { what: "the rows by title after the reload", ms: 60000 });
  await expectStatus(app, tracks);
});
