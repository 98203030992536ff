// A playlist of 40,000 entries (more ids than one SQLite statement may bind) opens in
// the real playlist view and shows its rows in its order; the lookups built on the
// same query (the tracks of the playlist, its export) answer for it too.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { launch, tempDir } from "./harness.js";
import { createDatabase, go, insertTracks, screenshot, sqlite, syntheticTracks, until, withConfig } from "./helpers/index.mjs";

const PLAYLIST_ID = "6f1c2a3e-4b5d-4e6f-8a7b-9c0d1e2f3a4b";
const DISTINCT = 20000;
const ENTRIES = 40000;

let app;
let home;
let tracks;
let entries;

before(async () => {
  home = tempDir("sonavel-e2e-big-playlist-");
  const setup = withConfig('language = "en"');
  tracks = syntheticTracks(DISTINCT, 11);
  const db = await createDatabase(home, setup);
  insertTracks(db, tracks);
  // Every track twice, the second round in reverse order.
  entries = [...tracks.map((t) => t.id), ...tracks.map((t) => t.id).reverse()];
  assert.equal(entries.length, ENTRIES);
  sqlite(db, `INSERT INTO playlists (id, name, tracks) VALUES ('${PLAYLIST_ID}', 'Everything twice', '${JSON.stringify(entries)}');\n`);
  app = await launch({ home, setup });
  await app.invoke("plugin:app-menu|show_window");
});

after(async () => {
  await app?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the tracks of a 40,000-entry playlist are looked up in its order", async () => {
  // Called in the page, as its playlist route does; only a summary crosses to the test.
  const answer = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const playlist = await window.__SONAVEL__.invoke("plugin:database|get_playlist", { id: arguments[0] });
       const tracks = await window.__SONAVEL__.invoke("plugin:database|get_tracks", { ids: playlist.tracks });
       return { entries: playlist.tracks.length, ids: tracks.map((t) => t.id).join(",") };
     })().then(done, (error) => done({ error: String(error) }));`,
    PLAYLIST_ID,
  );
  assert.equal(answer.error, undefined, answer.error);
  assert.equal(answer.entries, ENTRIES);
  assert.equal(answer.ids, tracks.map((t) => t.id).join(","));
});

test("the playlist opens in the playlist view and shows its rows in its order, at its start and at its end", async () => {
  await go(app, `#/playlists/${PLAYLIST_ID}`);
  // The library's rows stay on screen while the playlist is read: its link in the side
  // navigation, current, says that the rows are the playlist's.
  const rowsShown = `document.querySelectorAll("[data-track-id]").length`;
  const current = `document.querySelector('nav a[aria-current="page"][href$="${PLAYLIST_ID}"]') !== null`;
  await until(app, `${current} && ${rowsShown} > 0`, 30000, "the playlist's rows");
  // The view shows each track once, where it first stands: the first round, in its order.
  const order = tracks.map((t) => t.id);
  const byId = new Map(tracks.map((t) => [t.id, t]));
  // The drawn rows from top to bottom (the list places them by offset, not by document order).
  const drawn = () =>
    app.driver.executeScript(`return [...document.querySelectorAll("[data-track-id]")]
      .map((row) => [row.getAttribute("data-track-id"), row.getBoundingClientRect().top, row.textContent])
      .sort((a, b) => a[1] - b[1]);`);
  const inOrder = (rows, expected, where) => {
    assert.ok(rows.length > 5, `${rows.length} rows ${where}`);
    assert.deepEqual(rows.map(([id]) => id), expected, `the rows ${where}`);
    for (const [id, , text] of rows) assert.ok(text.includes(byId.get(id).title), text);
  };
  const first = await drawn();
  inOrder(first, order.slice(0, first.length), "at the start");
  await screenshot(app, "big-playlist");

  await app.driver.executeScript(`const list = document.querySelector('[role="listbox"]'); list.scrollTop = list.scrollHeight;`);
  const last = order.at(-1);
  await until(app, `document.querySelector('[data-track-id="${last}"]') !== null`, 15000, "the last row drawn");
  const end = await drawn();
  inOrder(end, order.slice(-end.length), "at the end");
});
