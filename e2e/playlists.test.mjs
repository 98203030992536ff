// A playlist's life from the real page: create, rename, fill, reorder, export
// (answering the native save dialog) and delete, checked through the library's
// own answers and the exported file's bytes. The calls are those the page's
// playlist controls send, made through the page's own command transport.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { answerFileDialog, go, makeTone, until, visibleWindows, withConfig } from "./helpers/index.mjs";

let app;
let music;
let ids; // by title

before(async () => {
  music = tempDir("sonavel-e2e-playlists-");
  makeTone(join(music, "x", "a.mp3"), { seconds: 1, tags: { title: "Aa", artist: "A" } });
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

test(
  "the playlists view drives the same steps by its own controls",
  { todo: "the playlists view is still a placeholder: no \"New Playlist\" button, side navigation, rename field or playlist menu yet" },
  async () => {
    await go(app, "#/playlists");
    await app.driver.findElement(By.css('button[aria-label="New Playlist"]'));
  },
);
