// A playlist's life from the real page: create, rename, fill, reorder, export
// (answering the native save dialog) and delete, checked through the library's
// own answers and the exported file's bytes. The calls are those the page's
// playlist controls send, made through the page's own command transport.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { By, Key, until as until_ } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { answerFileDialog, go, makeTone, screenshot, sleep, until, visibleWindows, withConfig } from "./helpers/index.mjs";

let app;
let music;
let ids; // by title

before(async () => {
  music = tempDir("sonavel-e2e-playlists-");
  makeTone(join(music, "x", "a.mp3"), { seconds: 1, tags: { title: "Aa", artist: "A", album_artist: "A", album: "Alpha" } });
  makeTone(join(music, "b.flac"), { seconds: 1, tags: { title: "Bb", artist: "B" } });
  makeTone(join(music, "lists", "live", "c.ogg"), { seconds: 1, tags: { title: "Cc", artist: "C" } });
  app = await launch({ setup: withConfig('language = "en"') });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.value?.track_count, 3, JSON.stringify(scan));
  const tracks = (await app.invoke("plugin:database|get_all_tracks", {})).value;
  ids = Object.fromEntries(tracks.map((t) => [t.title, t.id]));
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

const call = async (command, args) => {
  const answer = await app.invoke(`plugin:database|${command}`, args);
  assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
  return answer.value;
};
const stored = () => call("get_all_playlists", {});

let playlist;

test("create, rename, fill and reorder a playlist", async () => {
  playlist = await call("create_playlist", { name: "New playlist", ids: [] });
  assert.deepEqual(await stored(), [{ id: playlist.id, name: "New playlist", tracks: [], import_path: null }]);

  // The playlists section opens the only playlist.
  await go(app, "#/playlists");
  await until(app, `location.hash.startsWith("#/playlists/${playlist.id}")`, 10000, "the playlist's page");

  await call("rename_playlist", { id: playlist.id, name: "Road trip" });
  await call("set_playlist_tracks", { id: playlist.id, tracks: [ids.Aa, ids.Bb, ids.Cc, ids.Aa] });
  // Reordering stores the list as dropped: Cc moved to the front.
  await call("set_playlist_tracks", { id: playlist.id, tracks: [ids.Cc, ids.Aa, ids.Bb, ids.Aa] });
  assert.deepEqual(await stored(), [
    { id: playlist.id, name: "Road trip", tracks: [ids.Cc, ids.Aa, ids.Bb, ids.Aa], import_path: null },
  ]);
});

test("export writes the playlist as M3U lines relative to the chosen file", async () => {
  const target = join(music, "lists", "road trip.m3u");
  const before = visibleWindows();
  assert.equal(await call("export_playlist", { id: playlist.id }), null);
  await answerFileDialog(before, target);
  await app.waitFor(() => existsSync(target) && readFileSync(target).length > 0, 15000, "the exported file");
  // A repeated track gives one line; the lines are written one by one, so wait for the last.
  await app.waitFor(() => readFileSync(target, "utf8").endsWith("b.flac\n"), 5000, "the whole file");
  assert.equal(readFileSync(target, "utf8"), "live/c.ogg\n../x/a.mp3\n../b.flac\n");
});

test("delete removes the playlist, and the section shows none", async () => {
  assert.equal(await call("delete_playlist", { id: playlist.id }), null);
  assert.deepEqual(await stored(), []);
  assert.equal((await app.invoke("plugin:database|get_playlist", { id: playlist.id })).error, "Playlist not found");
  await go(app, "#/library");
  await go(app, "#/playlists");
  await until(app, `location.hash === "#/playlists"`, 10000, "the empty playlists section");
  // The tracks stay in the library.
  assert.equal((await call("get_all_tracks", {})).length, 3);
});

// The native menus hold the keyboard while they are open; xdotool picks an
// entry (insensitive items and separators are skipped by the arrow keys).
async function pickFromMenu(...keys) {
  await sleep(700);
  execFileSync("xdotool", ["key", "--delay", "150", ...keys]);
}

test("the playlists view drives the same steps by its own controls", async () => {
  const { driver } = app;
  await go(app, "#/playlists");
  await until(app, `document.body.innerText.includes("You haven't created any playlist yet")`, 10000, "the empty section");

  // "New Playlist" creates one and opens it.
  await driver.findElement(By.css('button[aria-label="New Playlist"]')).click();
  await until(app, `/^#\\/playlists\\/[0-9a-f-]{36}$/.test(location.hash)`, 10000, "the new playlist's page");
  const [created] = await stored();
  assert.equal(created.name, "New playlist");
  assert.ok((await driver.getCurrentUrl()).endsWith(created.id));

  // Rename in place: the link's menu, "Rename", type, Enter.
  const link = () => driver.findElement(By.css(`nav a[href$="${created.id}"]`));
  await driver.actions().contextClick(await link()).perform();
  await pickFromMenu("Down", "Return");
  const field = await driver.wait(until_.elementLocated(By.css('input[aria-label="Rename"]')), 5000);
  // (The automation driver types without Shift under Xvfb: a lower-case name.)
  await field.sendKeys("road trip", Key.RETURN);
  await app.waitFor(async () => (await stored())[0].name === "road trip", 10000, "the stored new name");
  await until(app, `[...document.querySelectorAll("nav a")].some((a) => a.textContent === "road trip")`, 10000, "the renamed link");

  // Add two tracks from the library's context menu: select all, "Add to playlist" > "road trip".
  await go(app, "#/library");
  await until(app, `document.querySelectorAll("[data-track-id]").length === 3`, 10000, "the library's rows");
  const row = await driver.findElement(By.css(`[data-track-id="${ids.Aa}"]`));
  await row.click();
  await driver.actions().keyDown(Key.SHIFT).click(await driver.findElement(By.css(`[data-track-id="${ids.Bb}"]`))).keyUp(Key.SHIFT).perform();
  const selected = await driver.executeScript(
    `return [...document.querySelectorAll('[aria-selected="true"]')].map((r) => r.dataset.trackId)`);
  assert.equal(selected.length, 2);
  await driver.actions().contextClick(row).perform();
  // "2 tracks selected" is insensitive: Add to queue, Play next, Add to playlist > Create..., road trip.
  await pickFromMenu("Down", "Down", "Down", "Right", "Down", "Return");
  await app.waitFor(async () => (await stored())[0].tracks.length === 2, 10000, "the added tracks");
  assert.deepEqual((await stored())[0].tracks, selected);
  // The name stands isolated in the sentence (first-strong isolate ... pop).
  await until(app, `document.body.innerText.includes('2 track(s) were added to "\u2068road trip\u2069"')`, 5000, "the success toast");

  // The playlist's view shows them in that order.
  await go(app, `#/playlists/${created.id}`);
  await until(app,
    `JSON.stringify([...document.querySelectorAll("[data-track-id]")].map((r) => r.dataset.trackId)) === ${JSON.stringify(JSON.stringify(selected))}`,
    10000, "the playlist's rows");
  await screenshot(app, "playlists-view");

  // The artists section opens the first artist with its album block.
  await go(app, "#/artists");
  await until(app, `location.hash === "#/artists/A" && document.querySelector('[data-track-group="Alpha"]') !== null`, 10000, "artist A's album");
  await screenshot(app, "artists-view");
});
