// Large replies out of band: in the real window the page fetches a big result
// (the library's track list) through the program's web-process extension by a
// one-time id from the command's reply. The same data must arrive as through
// the reply itself, an id fetches once and only for this page, and without the
// extension the page reads everything the ordinary way.
import { test, after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { createDatabase, go, insertTracks, sqlite, until, withConfig } from "./helpers/index.mjs";

const track = (id, fields = {}) => ({
  id,
  path: `/music/${id}.mp3`,
  title: `Title ${id}`,
  album: "Album",
  album_artist: "Artist",
  artists: ["Artist"],
  genres: ["Rock"],
  year: 2001,
  duration: 200,
  track_no: 1,
  track_of: null,
  disk_no: null,
  disk_of: 2,
  is_compilation: false,
  ...fields,
});

const LIBRARIES = {
  empty: [],
  ascii: Array.from({ length: 40 }, (_, i) =>
    track(`s${String(i).padStart(2, "0")}`, { title: `Plain "quoted" \\ title ${i}`, year: i % 3 ? 1990 + i : null, artists: ["A", "B"] }),
  ),
  accented: [
    track("a1", { title: "Été à Noël", album: "Ångström", album_artist: "Beyoncé", artists: ["Beyoncé", "Zoë"], genres: ["Électronique"] }),
    track("a2", { title: "Straße über Żółw", path: "/music/crème brûlée/naïve.flac", year: null }),
  ],
  cjk: [
    track("c1", { title: "夜に駆ける", album: "東京事変", album_artist: "椎名林檎", artists: ["椎名林檎"], genres: ["J-Pop", "ロック"] }),
    track("c2", { title: "가나다 노래", path: "/音楽/한국어/曲.ogg", is_compilation: true, track_no: null }),
  ],
  emoji: [
    track("e1", { title: "🎵 Fire 🔥", album: "👩‍👩‍👧 Family", artists: ["🤖"], genres: [] }),
    track("e2", { title: "\u{1F600}\u{1F64F}", path: "/music/😀/🎸.mp3", duration: 0 }),
  ],
  "invalid bytes in paths": [track("i1"), track("i2", { title: "Nicht gültig" }), track("i3", { path: "/music/gültig.mp3" })],
};
// Raw bytes no UTF-8 reader accepts, written into two paths as they stand.
const INVALID_PATHS = [
  ["i1", "2F6D757369632FFF2E6D7033"],
  ["i2", "2F6D757369632FC3282FFE.flac".replace(".flac", "2E666C6163")],
];

let home;
let db;
let app;

function seed(name) {
  sqlite(db, "DELETE FROM tracks;");
  if (LIBRARIES[name].length) insertTracks(db, LIBRARIES[name]);
  if (name === "invalid bytes in paths") {
    sqlite(db, INVALID_PATHS.map(([id, hex]) => `UPDATE tracks SET path = CAST(X'${hex}' AS TEXT) WHERE id = '${id}';`).join("\n"));
  }
}

/** get_all_tracks through both roads, in the page: each as { value: JSON text } or { error }. */
function bothRoads() {
  return app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const take = (id) => new Promise((ok, no) => window.__SONAVEL_BULK__(id, (e, v) => (e == null ? ok(v) : no(e))));
    const settle = (p) => p.then((v) => ({ value: JSON.stringify(v) }), (e) => ({ error: String(e) }));
    let fetched = 0;
    const outOfBand = window.__SONAVEL__.invoke("plugin:database|get_all_tracks", {}, { bulk: (id) => (fetched++, take(id)) });
    const inReply = window.__SONAVEL__.invoke("plugin:database|get_all_tracks", {});
    Promise.all([settle(outOfBand), settle(inReply)]).then(([a, b]) => done({ outOfBand: a, inReply: b, fetched }));`);
}

/** A one-time id of a real payload, not fetched. */
function payloadId() {
  return app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__SONAVEL__.invoke("plugin:database|get_all_tracks", {}, { bulk: async (id) => id }).then(done, (e) => done("error: " + e));`);
}

/** Fetches `id` through the extension; resolves to { value } or { error }. */
function fetchPayload(id) {
  return app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__SONAVEL_BULK__(arguments[0], (error, value) =>
      done(error == null ? { value: JSON.stringify(value) } : { error: String(error) }));`, id);
}

const byId = (json) => JSON.parse(json).sort((a, b) => (a.id < b.id ? -1 : 1));

describe("with the extension", () => {
  before(async () => {
    home = tempDir("sonavel-e2e-bulk-");
    const setup = withConfig('language = "en"', 'default_view = "Playlists"');
    db = await createDatabase(home, setup);
    // Every reply of a call that can fetch out of band takes that road, small ones too.
    app = await launch({ home, setup, env: { SONAVEL_BULK_MIN_BYTES: "0" } });
    await until(app, `typeof window.__SONAVEL_BULK__ === "function"`, 15000, "the extension's function");
  });
  after(async () => {
    await app?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  for (const name of Object.keys(LIBRARIES)) {
    test(`a library ${name}: the same tracks out of band as in the reply`, async () => {
      seed(name);
      const roads = await bothRoads();
      assert.deepEqual(roads.outOfBand, roads.inReply);
      if (name === "invalid bytes in paths") {
        // A row the library cannot read is left out (and logged); both roads leave it out alike.
        assert.equal(roads.inReply.error, undefined, roads.inReply.error);
        assert.equal(roads.fetched, 1, "the track list did not come out of band");
        assert.deepEqual(JSON.parse(roads.outOfBand.value), [LIBRARIES[name][2]]);
        return;
      }
      assert.equal(roads.inReply.error, undefined, roads.inReply.error);
      assert.equal(roads.fetched, 1, "the track list did not come out of band");
      assert.deepEqual(byId(roads.outOfBand.value), byId(JSON.stringify(LIBRARIES[name])));
    });
  }

  test("the page's own library view reads the list out of band", async () => {
    seed("cjk");
    await app.driver.executeScript(`
      const real = window.__SONAVEL_BULK__;
      window.__fetches = 0;
      const counting = (id, callback) => (window.__fetches++, real(id, callback));
      counting.version = real.version;
      window.__SONAVEL_BULK__ = counting;`);
    await app.invoke("plugin:app-menu|show_window");
    await go(app, "#/library");
    await until(app, `document.querySelectorAll("[data-track-id]").length === 2`, 20000, "the two rows");
    const titles = await app.driver.executeScript(`return [...document.querySelectorAll("[data-track-id]")].map((r) => r.textContent).join("|");`);
    assert.match(titles, /夜に駆ける/);
    assert.match(titles, /가나다 노래/);
    assert.ok((await app.driver.executeScript("return window.__fetches;")) >= 1, "the page did not use the extension");
    assert.match(app.output(), /\[DatabaseBridge\] getAllTracks \(\d+ms\)/);
  });

  test("an id is refused when unknown or used twice", async () => {
    seed("accented");
    const refused = "unknown or already fetched payload";
    assert.deepEqual(await fetchPayload("no-such-id"), { error: refused });
    assert.deepEqual(await fetchPayload(""), { error: refused });
    const id = await payloadId();
    assert.ok(!id.startsWith("error"), id);
    const first = await fetchPayload(id);
    assert.deepEqual(byId(first.value), byId(JSON.stringify(LIBRARIES.accented)));
    assert.deepEqual(await fetchPayload(id), { error: refused });
  });

  test("an id made for the page before a reload is refused after it", async () => {
    const id = await payloadId();
    await app.driver.executeScript("location.reload();");
    await until(app, `typeof window.__SONAVEL_BULK__ === "function" && document.readyState === "complete"`, 15000, "the reloaded page");
    assert.deepEqual(await fetchPayload(id), { error: "unknown or already fetched payload" });
  });
});

describe("without the extension", () => {
  let plain;
  let noExtensions;
  before(async () => {
    home = tempDir("sonavel-e2e-bulk-");
    noExtensions = mkdtempSync(join(tmpdir(), "sonavel-e2e-noext-"));
    const setup = withConfig('language = "en"', 'default_view = "Library"');
    db = await createDatabase(home, setup);
    seed("emoji");
    plain = await launch({ home, setup, env: { SONAVEL_WEB_EXTENSIONS_DIR: noExtensions, SONAVEL_BULK_MIN_BYTES: "0" } });
  });
  after(async () => {
    await plain?.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(noExtensions, { recursive: true, force: true });
  });

  test("the page reads the library in the reply, with the same result", async () => {
    await plain.invoke("plugin:app-menu|show_window");
    await until(plain, `document.querySelectorAll("[data-track-id]").length === 2`, 20000, "the two rows");
    assert.equal(await plain.driver.executeScript(`return typeof window.__SONAVEL_BULK__;`), "undefined");
    const titles = await plain.driver.executeScript(`return [...document.querySelectorAll("[data-track-id]")].map((r) => r.textContent).join("|");`);
    assert.match(titles, /🎵 Fire 🔥/);
    const reply = await plain.invoke("plugin:database|get_all_tracks", {});
    assert.deepEqual(byId(JSON.stringify(reply.value)), byId(JSON.stringify(LIBRARIES.emoji)));
  });
});
