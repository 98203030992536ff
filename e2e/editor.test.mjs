// Editing a track's tags from the real page, and the About page's version line.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { By } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { createDatabase, go, insertTracks, syntheticTracks, until, withConfig } from "./helpers/index.mjs";

let app;
let home;
let tracks;

before(async () => {
  home = tempDir("sonavel-e2e-editor-");
  const setup = withConfig('language = "en"');
  tracks = syntheticTracks(6, 7);
  insertTracks(await createDatabase(home, setup), tracks);
  app = await launch({ home, setup });
  await app.invoke("plugin:app-menu|show_window");
});

after(async () => {
  await app?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const stored = async (id) => (await app.invoke("plugin:database|get_tracks", { ids: [id] })).value[0];
const listShows = (text) => `[...document.querySelectorAll("[data-track-id]")].some((row) => row.textContent.includes(${JSON.stringify(text)}))`;

test("a title changed in the editor is saved and shown by the library list", async () => {
  const track = tracks[2];
  await go(app, "#/library");
  await until(app, listShows(track.title), 15000, "the library list");

  await go(app, `#/tracks/${track.id}`);
  const title = await app.waitFor(async () => (await app.driver.findElements(By.css('input[name="title"]')))[0], 10000, "the editor");
  assert.equal(await title.getAttribute("value"), track.title);
  await title.clear();
  await title.sendKeys("Edited in the editor");
  await app.driver.findElement(By.xpath("//button[normalize-space()='Save']")).click();

  // Back to the list it came from, which reads the library afresh.
  await until(app, `location.hash === "#/library"`, 10000, "the way back to the library");
  await until(app, listShows("Edited in the editor"), 10000, "the new title in the list");
  assert.deepEqual(await stored(track.id), { ...track, title: "Edited in the editor" });
});

test("the About page shows the application's version", async () => {
  await go(app, "#/settings/about");
  const line = await until(
    app,
    `[...document.querySelectorAll("p")].map((p) => p.textContent).find((text) => /^Sonavel \\d+\\.\\d+\\.\\d+ - /.test(text))`,
    10000,
    "the version line",
  );
  const version = (await app.invoke("plugin:app|version", {})).value;
  assert.ok(line.startsWith(`Sonavel ${version} - `), line);
});
