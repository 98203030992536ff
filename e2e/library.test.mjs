// The main road in the real window: add a music folder from the settings page,
// scan it while the footer shows the progress, and find the tracks in the
// library view.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Generated audio: a few seconds of tone, tagged by the encoder.
const TRACKS = [
  { file: "01-aurore.flac", title: "Aurore", artist: "Beyoncé Test", album: "Premier", genre: "Pop", track: "1" },
  { file: "02-brume.flac", title: "Brume", artist: "Adele Test", album: "Second", genre: "Soul", track: "2" },
  { file: "03-ciel.ogg", title: "Ciel", artist: "Céline Test", album: "Troisième", genre: "Chanson", track: "3" },
];

function makeLibrary() {
  const music = join(tempDir("sonavel-e2e-music-"), "music");
  for (const [index, t] of TRACKS.entries()) {
    const path = join(music, t.file);
    mkdirSync(join(path, ".."), { recursive: true });
    execFileSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", `sine=frequency=${330 + index * 110}:duration=${2 + index}`,
      "-metadata", `title=${t.title}`, "-metadata", `artist=${t.artist}`, "-metadata", `album_artist=${t.artist}`,
      "-metadata", `album=${t.album}`, "-metadata", `genre=${t.genre}`, "-metadata", `track=${t.track}`,
      path,
    ]);
  }
  return music;
}

/** Visible top-level windows, by X id. */
function visibleWindows() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--class", "."], { encoding: "utf8" })
      .split("\n")
      .filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

/** Writes a PNG of the largest visible window (window "main"). */
function grabWindow(file) {
  const geometry = visibleWindows()
    .map((id) => {
      const shell = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
      const value = (key) => Number(new RegExp(`^${key}=(\\d+)`, "m").exec(shell)?.[1] ?? 0);
      return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
    })
    .sort((a, b) => b.width * b.height - a.width * a.height)[0];
  assert.ok(geometry && geometry.width > 0, "no window to capture");
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "x11grab", "-video_size", `${geometry.width}x${geometry.height}`,
    "-i", `${process.env.DISPLAY}+${geometry.x},${geometry.y}`,
    "-frames:v", "1", file,
  ]);
}

/** Closes the folder picker that opened after `before` was taken, as a user pressing Escape. */
async function cancelFolderPicker(before) {
  let dialog;
  for (let i = 0; i < 100 && dialog === undefined; i++) {
    dialog = visibleWindows().find((id) => !before.includes(id));
    if (dialog === undefined) await sleep(100);
  }
  assert.ok(dialog, "the folder picker did not open");
  await sleep(300);
  execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
  execFileSync("xdotool", ["key", "--window", dialog, "Escape"]);
}

let app;
let music;
let screenshotDir;

before(async () => {
  music = makeLibrary();
  screenshotDir = process.env.SONAVEL_E2E_SCREENSHOTS ?? tempDir("sonavel-e2e-shots-");
  mkdirSync(screenshotDir, { recursive: true });
  app = await launch({
    setup: (home) => {
      mkdirSync(join(home, "sonavel"), { recursive: true });
      writeFileSync(join(home, "sonavel", "config.toml"), 'language = "en"\n');
    },
  });
  await app.invoke("plugin:app-menu|show_window");
});

after(async () => {
  await app?.stop();
});

const go = (route) => app.driver.executeScript(`window.location.hash = arguments[0];`, route);
const buttonNamed = (text) => app.driver.findElement(By.xpath(`//button[normalize-space(.)='${text}']`));

test("a folder added from the settings page is scanned and listed in the library view", async () => {
  const { driver } = app;
  await go("#/settings/library");
  await app.waitFor(async () => (await driver.findElements(By.xpath("//button[normalize-space(.)='Add folder']"))).length > 0, 15000, "the library settings page");

  // The picker's own file view cannot be driven reliably under a bare X server, so
  // the folder is stored by the command that picking it sends (the whole
  // configuration with the merged folder list). The button still runs for real:
  // its picker is cancelled, after which the page reads the configuration again.
  const current = await app.invoke("plugin:config|get_config", {});
  const written = await app.invoke("plugin:config|set_config", { config: { ...current.value, library_folders: [music] } });
  assert.equal(written.ok, true, JSON.stringify(written));
  const windows = visibleWindows();
  await buttonNamed("Add folder").click();
  await cancelFolderPicker(windows);

  await app.waitFor(
    async () => (await driver.findElements(By.xpath(`//li/span[.='${music}']`))).length > 0,
    15000,
    "the added folder in the folder list",
  );
  const stored = await app.invoke("plugin:config|get_config", {});
  assert.deepEqual(stored.value.library_folders, [music]);

  // Record every state the footer goes through while the scan runs.
  await driver.executeScript(`
    const status = document.querySelector('[aria-label="Library status"]');
    window.__footerStates = [];
    new MutationObserver(() => {
      window.__footerStates.push({ text: status.textContent, progress: status.querySelector('[role="progressbar"]') !== null });
    }).observe(status, { subtree: true, childList: true, characterData: true, attributes: true });`);
  await buttonNamed("Scan").click();
  await app.waitFor(async () => (await buttonNamed("Scan").isEnabled()), 30000, "the end of the scan");

  const states = await driver.executeScript("return window.__footerStates;");
  assert.ok(
    states.some((s) => s.progress && s.text.includes(`/ ${TRACKS.length}`)),
    `the footer showed no scan progress: ${JSON.stringify(states)}`,
  );

  await go("#/library");
  const rows = await app.waitFor(async () => {
    const found = await driver.findElements(By.css("[data-track-id]"));
    return found.length === TRACKS.length ? found : null;
  }, 15000, "the scanned tracks in the library view");
  const texts = await Promise.all(rows.map((row) => row.getAttribute("textContent")));
  // Ordered by artist: Adele, Beyoncé, Céline.
  assert.deepEqual(
    texts.map((text) => TRACKS.find((t) => text.includes(t.title))?.title),
    ["Brume", "Aurore", "Ciel"],
  );
  const footer = await driver.findElement(By.css('[aria-label="Library status"]')).getText();
  assert.match(footer, /3 tracks/);

  // The search narrows the list, accents aside.
  const search = await driver.findElement(By.css('input[aria-label="Search library"]'));
  await search.sendKeys("celine");
  await app.waitFor(async () => (await driver.findElements(By.css("[data-track-id]"))).length === 1, 5000, "the search result");
  await driver.findElement(By.css('button[aria-label="Clear search"]')).click();
  await app.waitFor(async () => (await driver.findElements(By.css("[data-track-id]"))).length === TRACKS.length, 5000, "the whole list again");

  // The window as it is on the X server (the driver's own snapshot can lag behind the page).
  const shot = join(screenshotDir, "library.png");
  await sleep(300);
  grabWindow(shot);
  console.log(`library view screenshot: ${shot}`);
});
