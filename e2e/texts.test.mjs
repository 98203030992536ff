// Names and labels as the real window lays them out, at its smallest size (900 px
// wide): right-to-left names (in track rows, playlists, the playing bar) read from
// their start and keep their place beside left-to-right text, the Duration header
// fits in every language, and a library that cannot be read says so in the page's
// language above the native text.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { execFileSync } from "node:child_process";
import { PLAYER, go, makeTone, screenPoint, sleep, sqlite, until, visibleWindows, withConfig } from "./helpers/index.mjs";

const LANGUAGES = ["en", "es", "fr", "ja", "ru", "zh-CN", "zh-TW"];
// Hebrew, long enough to be cut in the side list.
const PLAYLIST = "רשימת השירים הארוכה ביותר של הקיץ שעבר ליד הים";
// Arabic artist and album: two right-to-left names side by side.
const RTL = { title: "أغنية الليل والقمر", artist: "فيروز", album: "الحب الأول" };
// A right-to-left title and artist, each long enough to be cut in its cell.
const LONG_RTL = {
  title: "أغنية طويلة جدا عن الليل والقمر والنجوم فوق البحر البعيد في ليلة صيفية هادئة",
  artist: "להקת הזמר העברי הגדולה של תל אביב והסביבה",
  album: "Nuit",
};

let app;
let music;

before(async () => {
  music = tempDir("sonavel-e2e-texts-");
  makeTone(join(music, "rtl.mp3"), { seconds: 30, tags: { ...RTL, album_artist: RTL.artist } });
  makeTone(join(music, "latin.flac"), { seconds: 2, tags: { title: "Aurore", artist: "Adele Test", album: "Premier" } });
  makeTone(join(music, "long-rtl.ogg"), { seconds: 2, tags: LONG_RTL });
  // Sorted by duration, so the Duration header carries its sort mark: its widest.
  app = await launch({ setup: withConfig('language = "en"', 'library_sort_by = "Duration"') });
  await app.invoke("plugin:app-menu|show_window");
  const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
  assert.equal(scan.value?.track_count, 3, JSON.stringify(scan));
  const created = await app.invoke("plugin:database|create_playlist", { name: PLAYLIST, ids: [] });
  assert.equal(created.ok, true, JSON.stringify(created));
  // Data changed from outside the page: read it again.
  await app.driver.executeScript("location.reload();");
  await until(app, `document.querySelectorAll("[data-track-id]").length === 3`, 20000, "the three rows");
  assert.equal(await app.driver.executeScript("return window.innerWidth;"), 900, "the window at its smallest width");
});

after(async () => {
  await app?.stop();
  if (music) rmSync(music, { recursive: true, force: true });
});

/** Where the first character of `element`'s text stands, and the element's own box. */
const firstCharacter = (element) =>
  app.driver.executeScript(
    `const el = arguments[0];
     const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
     const text = walker.nextNode();
     const range = document.createRange();
     range.setStart(text, 0);
     range.setEnd(text, 1);
     const c = range.getBoundingClientRect();
     const b = el.getBoundingClientRect();
     return { char: [c.left, c.right], box: [b.left, b.right], cut: el.scrollWidth > el.clientWidth };`,
    element,
  );

test("a long right-to-left title and artist in a track row each show their start and are cut at their end", async () => {
  await go(app, "#/library");
  const cells = await app.waitFor(
    () =>
      app.driver.executeScript(
        `for (const row of document.querySelectorAll("[data-track-id]")) {
           const cells = [...row.children];
           const title = cells.find((c) => c.textContent === arguments[0]);
           const artist = cells.find((c) => c.textContent === arguments[1]);
           if (title && artist) return [title, artist];
         }
         return null;`,
        LONG_RTL.title,
        LONG_RTL.artist,
      ),
    10000,
    "the right-to-left row",
  );
  for (const [name, cell] of [["title", cells[0]], ["artist", cells[1]]]) {
    const { char, box, cut } = await firstCharacter(cell);
    assert.ok(cut, `the ${name} is long enough to be cut`);
    assert.equal(await app.driver.executeScript("return getComputedStyle(arguments[0]).direction;", cell), "rtl",
      `the ${name} cell takes its text's direction`);
    assert.ok(char[0] >= box[0] && char[1] <= box[1], `the ${name}'s first letter ${char} stands inside its cell ${box}`);
  }
});

test("a long right-to-left playlist name shows its start and is cut at its end", async () => {
  await go(app, "#/playlists");
  const link = await app.waitFor(async () => {
    const found = await app.driver.findElements(By.xpath(`//nav//a[.="${PLAYLIST}"]`));
    return found[0];
  }, 10000, "the playlist in the side list");
  const { char, box, cut } = await firstCharacter(link);
  assert.ok(cut, "the name is long enough to be cut");
  assert.ok(char[0] >= box[0] && char[1] <= box[1], `its first letter ${char} stands inside the link ${box}`);
});

test("the playing bar and the queue keep the artists before the album, both right-to-left", async () => {
  const track = (await app.invoke("plugin:database|get_all_tracks", {})).value.find((t) => t.title === RTL.title);
  // The track twice: playing, and next in the queue.
  await app.driver.executeScript(`${PLAYER}.start([arguments[0], arguments[0]], arguments[0].id, { type: "library" });`, track);
  // Where each name's text starts on screen, inside `within` (whatever elements hold it).
  const order = (within) =>
    app.driver.executeScript(
      `const root = document.querySelector(arguments[0]);
       if (!root) return null;
       const left = (name) => {
         const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
         for (let node = walker.nextNode(); node; node = walker.nextNode()) {
           const at = node.data.indexOf(name);
           if (at < 0) continue;
           const range = document.createRange();
           range.setStart(node, at);
           range.setEnd(node, at + name.length);
           return range.getBoundingClientRect().left;
         }
       };
       const [artists, album] = [left(arguments[1]), left(arguments[2])];
       return artists === undefined || album === undefined ? null : [artists, album];`,
      within, RTL.artist, RTL.album);
  const bar = await app.waitFor(() => order("header"), 10000, "the playing bar");
  assert.ok(bar[0] < bar[1], `in the playing bar the artists (x ${bar[0]}) come before the album (x ${bar[1]})`);
  await app.driver.findElement(By.css('header button[aria-label="Queue"]')).click();
  const queue = await app.waitFor(() => order('[role="dialog"] [data-queue-index]'), 10000, "the queue");
  assert.ok(queue[0] < queue[1], `in the queue the artists (x ${queue[0]}) come before the album (x ${queue[1]})`);
  await app.driver.executeScript(`${PLAYER}.stop();`);
});

test("the queue button's tooltip closes when the queue opens, and stays closed while the pointer rests there", async () => {
  // The long track, so that it plays throughout.
  const track = (await app.invoke("plugin:database|get_all_tracks", {})).value.find((t) => t.title === RTL.title);
  await app.driver.executeScript(`${PLAYER}.start([arguments[0], arguments[0]], arguments[0].id, { type: "library" });`, track);
  const button = await app.waitFor(async () => (await app.driver.findElements(By.css('header button[aria-label="Queue"]')))[0], 10000, "the queue button");
  const { x, y } = await screenPoint(app, button);
  const others = visibleWindows();
  const tooltips = () => visibleWindows().filter((id) => !others.includes(id));
  const pointer = (dx, dy) => execFileSync("xdotool", ["mousemove", String(x + dx), String(y + dy)]);
  // The real pointer rests on the button until its native tooltip shows.
  pointer(0, 0);
  await sleep(200);
  pointer(1, 0);
  await app.waitFor(() => tooltips().length > 0, 10000, "the button's tooltip");
  execFileSync("xdotool", ["click", "1"]);
  for (let i = 0; i < 10; i++) {
    pointer(i % 3, i % 2);
    await sleep(100);
  }
  await sleep(1500);
  assert.equal((await app.driver.findElements(By.css('[role="dialog"]'))).length, 1, "the queue is open");
  assert.deepEqual(tooltips(), [], "no tooltip over the open queue");
  execFileSync("xdotool", ["mousemove", "450", "300", "click", "1"]);
  await app.driver.executeScript(`${PLAYER}.stop();`);
});

/** Picks the language `code` on the interface settings page, whatever language it is in now. */
async function chooseLanguage(code) {
  await go(app, "#/settings/ui");
  const option = await app.waitFor(async () => {
    const found = await app.driver.findElements(By.css(`select option[value="${code}"]`));
    return found[0];
  }, 10000, "the language setting");
  await option.click();
  await app.waitFor(async () => (await app.invoke("plugin:config|get_config", {})).value.language === code, 10000, `language ${code}`);
}

test("the Duration header fits, with its sort mark, in every language at the smallest width", async () => {
  const overflowing = [];
  for (const code of LANGUAGES) {
    await chooseLanguage(code);
    await go(app, "#/library");
    const cell = await app.waitFor(
      () =>
        app.driver.executeScript(`
          const header = document.querySelector('[role="listbox"] [role="group"]');
          const button = header && header.querySelectorAll("button")[2];
          if (!button || !button.querySelector("svg")) return null;
          const label = button.firstElementChild;
          return { text: label.textContent, cut: label.scrollWidth > label.clientWidth || button.scrollWidth > button.clientWidth };`),
      10000,
      `the ${code} header`,
    );
    if (cell.cut) overflowing.push(`${code}: ${cell.text}`);
  }
  assert.deepEqual(overflowing, [], "Duration headers cut at 900 px");
});

test("a library that cannot be read says so in the page's language, above the native text", async () => {
  sqlite(join(app.storageDir, "sonavel.db"), "ALTER TABLE tracks RENAME TO tracks_away;");
  // A new document, so that no list read before stands in for the failed one.
  await app.driver.executeScript("window.__beforeReload = true; location.reload();");
  await until(app, `!window.__beforeReload && document.readyState === "complete" && document.querySelector("main")`, 20000, "the reloaded page");
  await chooseLanguage("fr");
  await go(app, "#/library");
  const notice = await app.waitFor(
    () =>
      app.driver.executeScript(`
        const notice = document.querySelector('main [role="status"]');
        return notice && notice.children.length === 2 ? [...notice.children].map((c) => c.textContent) : null;`),
    30000,
    "the failed read's notice",
  );
  assert.equal(notice[0], "Votre bibliothèque n'a pas pu être lue");
  assert.match(notice[1], /tracks/, "the native side's own text follows");
});
