// The everyday roads of a new user, walked in the real window against the real
// native side, once for each combination of the two settings that change them
// most: the stream server (on: audio over loopback HTTP; off: the page reads the
// files itself) and the start-up refresh of the library. Each row is a fresh
// program on a configured music folder of generated, tagged audio.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, rmSync } from "node:fs";
import { basename, join } from "node:path";
import { By, Key } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { PLAYER, doubleClickOn, dragOnto, go, makeTone, pickFromMenu, screenPoint, sleep, until, withConfig } from "./helpers/index.mjs";

// Listed in this order by the library's default sort (artist, ascending). The
// first is long, so that it plays on through the keyboard drags; the last is
// short, so that a queue comes to its end (a stopped player) quickly.
// No artist name starts with a letter A to Z: the artists view lists those
// first, and an empty album artist would otherwise sort after them.
const FILES = [
  { file: "a.mp3", seconds: 30, tags: { title: "Alpha", artist: "Ülkü", album_artist: "Ülkü", album: "One" } },
  { file: "b.flac", seconds: 5, tags: { title: "Bravo", artist: "Ümit", album: "Two" } },
  { file: "c.ogg", seconds: 2, tags: { title: "Charlie", artist: "Ünal", album: "Three" } },
];

let music;
let scannedDb; // a library database that already holds the folder's tracks
// A file outside the library folder, for the rows without the stream server:
// the page reads it whole before the element has it (the read is held open
// until a key comes, below). It stays under 2 MiB: the web view's media
// pipeline reads a larger blob by ranges, and in WebKitGTK 2.50 those reads
// fail in about four loads of ten ("Could not determine type of stream", the
// decoder losing its sync: MediaError 4), whatever the page does.
let bigFolder;

before(async () => {
  music = tempDir("sonavel-e2e-journeys-");
  FILES.forEach((f, i) => makeTone(join(music, f.file), { seconds: f.seconds, frequency: 330 + 110 * i, tags: f.tags }));
  // The rows without a start-up refresh start on a library that an earlier
  // session filled from the folder.
  const home = tempDir("sonavel-e2e-journeys-seed-");
  const app = await launch({ home, setup: config({ stream: true, refresh: false }) });
  try {
    const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
    assert.equal(scan.value?.track_count, FILES.length, JSON.stringify(scan));
  } finally {
    await app.stop();
  }
  scannedDb = join(home, "sonavel", "sonavel.db");
  bigFolder = tempDir("sonavel-e2e-journeys-big-");
  // White noise hardly compresses; the output is cut at 1.5 MB (about 12 s).
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "anoisesrc=color=white:amplitude=0.2:duration=900:sample_rate=44100", "-ac", "2", "-c:a", "flac", "-fs", "1500000",
    "-metadata", "title=Large", "-metadata", "artist=Ümran", join(bigFolder, "large.flac")]);
});

after(() => {
  if (bigFolder) rmSync(bigFolder, { recursive: true, force: true });
  if (music) rmSync(music, { recursive: true, force: true });
  if (scannedDb) rmSync(join(scannedDb, "..", ".."), { recursive: true, force: true });
});

function config({ stream, refresh }) {
  return withConfig(
    'language = "en"',
    `audio_stream_server = ${stream}`,
    `library_autorefresh = ${refresh}`,
    `library_folders = [${JSON.stringify(music)}]`,
  );
}

const ROWS = [
  { stream: true, refresh: false },
  { stream: true, refresh: true },
  { stream: false, refresh: false },
  { stream: false, refresh: true },
];

for (const row of ROWS) {
  describe(`stream server ${row.stream ? "on" : "off"}, start-up refresh ${row.refresh ? "on" : "off"}`, () => {
    let app;
    let home;
    let tracks; // library records in list order

    before(async () => {
      home = tempDir("sonavel-e2e-journeys-row-");
      const setup = config(row);
      app = await launch({
        home,
        setup: async (configHome) => {
          await setup(configHome);
          if (row.refresh) return;
          // The database with its write-ahead log, as the earlier session left them.
          for (const suffix of ["", "-wal", "-shm"]) {
            if (existsSync(scannedDb + suffix)) copyFileSync(scannedDb + suffix, join(configHome, "sonavel", `sonavel.db${suffix}`));
          }
        },
      });
      await app.invoke("plugin:app-menu|show_window");
      const all = (await app.waitFor(async () => {
        const answer = await app.invoke("plugin:database|get_all_tracks", {});
        return answer.ok && answer.value.length === FILES.length && answer.value;
      }, 30000, "the library's tracks")).sort((a, b) => a.path.localeCompare(b.path));
      tracks = all;
      await until(app, `${PLAYER} !== undefined`, 20000, "the page's player");
      await app.driver.executeScript(`window.__played = []; ${PLAYER}.on("play", () => window.__played.push(${PLAYER}.getTrack()?.id));`);
    });

    after(async () => {
      await app?.stop();
      if (home) rmSync(home, { recursive: true, force: true });
    });

    // Steps run in order on one program; each sets up what it needs, so one
    // failed step does not hide the faults of the next.
    const step = (name, body, options = {}) =>
      test(name, options, async () => {
        try {
          await body();
        } catch (error) {
          const page = await app.driver.executeScript(`
            const a = ${PLAYER}?.audio;
            return JSON.stringify({ hash: location.hash, track: ${PLAYER}?.getTrack()?.title, queue: ${PLAYER}?.getState().queue.length,
              src: a?.src, paused: a?.paused, time: a?.currentTime, ready: a?.readyState, error: a?.error?.message,
              played: window.__played, text: document.body.innerText.slice(0, 400) });`).catch((e) => String(e));
          throw new Error(`${error.message}\n--- page ---\n${page}\n--- program output (tail) ---\n${app.output().slice(-3000)}`, { cause: error });
        }
      });

    const rowOf = (track) => app.driver.findElement(By.css(`[data-track-id="${track.id}"]`));
    const headerButton = (label) => app.driver.findElement(By.css(`header button[aria-label="${label}"]`));
    // (The first sound of a fresh program waits for the media stack to start: a loaded machine takes its time.)
    const playing = (track, what) =>
      until(app, `${PLAYER}.getTrack()?.id === ${JSON.stringify(track.id)} && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.2`,
        30000, what);
    const advances = async () => {
      const at = await app.driver.executeScript(`return ${PLAYER}.audio.currentTime;`);
      await until(app, `${PLAYER}.audio.currentTime > ${at + 0.3}`, 5000, "the time to advance");
    };
    const stopped = () => until(app, `${PLAYER}.getState().queue.length === 0 && ${PLAYER}.audio.paused`, 15000, "the end of the queue");
    const noErrorToast = async () => {
      const text = await app.driver.executeScript("return document.body.innerText;");
      assert.doesNotMatch(text, /could not be found|could not be played|error/i);
    };

    step("the folder's tracks appear without any other action", async () => {
      await until(app, `document.querySelectorAll("[data-track-id]").length === ${FILES.length}`, 20000, "the library's rows");
      assert.match(await app.driver.executeScript("return location.hash;"), /^#\/library/);
      const shown = await app.driver.executeScript(`return [...document.querySelectorAll("[data-track-id]")].map((r) => r.dataset.trackId);`);
      assert.deepEqual(shown, tracks.map((t) => t.id));
      const server = await app.driver.executeScript("return window.__QUORVEL_STREAM_SERVER_URL ?? null;");
      if (row.stream) assert.match(server, /^http:\/\/127\.0\.0\.1:\d+$/);
      else assert.equal(server, null);
    });

    step("a double-click plays the track and its time advances", async () => {
      await doubleClickOn(app, await rowOf(tracks[0]));
      await playing(tracks[0], "the first track playing");
      await advances();
      await noErrorToast();
    });

    step("add to queue and play next on a stopped player play the chosen track", async () => {
      for (const [entry, keys] of [["Add to queue", ["Down", "Return"]], ["Play next", ["Down", "Down", "Return"]]]) {
        // The last track ends the queue: the player is stopped.
        await go(app, "#/library");
        await app.driver.executeScript("window.__played = [];");
        await doubleClickOn(app, await rowOf(tracks[2]));
        await until(app, `window.__played.includes(${JSON.stringify(tracks[2].id)})`, 15000, "the last track playing");
        await stopped();

        await app.driver.actions().contextClick(await rowOf(tracks[1])).perform();
        await pickFromMenu(...keys);
        await until(app, `${PLAYER}.getState().queue.length === 1 && ${PLAYER}.getState().queueCursor === 0`, 5000, `the queue after "${entry}"`);
        await headerButton("Play").then((b) => b.click());
        await playing(tracks[1], `"${entry}" playing the chosen track`);
        await advances();
        await noErrorToast();
        await app.driver.executeScript(`${PLAYER}.pause();`);
      }
    });

    // Opens the track editor from the library; answers a lookup of its fields by name.
    const openEditor = async (track) => {
      await go(app, "#/library");
      await go(app, `#/tracks/${track.id}`);
      await app.waitFor(async () => (await app.driver.findElements(By.css('input[name="title"]'))).length > 0, 10000, "the editor");
      return (name) => app.driver.findElement(By.css(`input[name="${name}"]`));
    };

    // The editor scrolls inside the page's view, below the window's height: the button is
    // brought into sight first (WebDriver's own scrolling can leave the click on a field).
    const pressSave = async () => {
      const save = await app.driver.findElement(By.xpath("//button[normalize-space()='Save']"));
      await app.driver.executeScript(`arguments[0].scrollIntoView({ block: "center" });`, save);
      await save.click();
    };

    step("the track editor saves a title and an empty album artist", async () => {
      const track = tracks[0];
      const field = await openEditor(track);
      await (await field("title")).clear();
      await (await field("title")).sendKeys("edited title"); // (typed without Shift under Xvfb: lower case)
      await (await field("album_artist")).clear();
      await (await field("album_artist")).sendKeys(" ", Key.BACK_SPACE); // a cleared field the page hears of
      await pressSave();
      await until(app, `location.hash === "#/library"`, 10000, "the way back to the library");
      await until(app, `[...document.querySelectorAll("[data-track-id]")].some((r) => r.textContent.includes("edited title"))`, 10000,
        "the new title in the list");
      const stored = (await app.invoke("plugin:database|get_tracks", { ids: [track.id] })).value[0];
      assert.equal(stored.title, "edited title");
      assert.equal(stored.album_artist, "");
    });

    step('Artists opens on a real artist, with an album artist of "" in the library', async () => {
      await app.driver.executeScript(`window.__hashChanges = 0; addEventListener("hashchange", () => window.__hashChanges++);`);
      await go(app, "#/artists");
      await until(app, `document.querySelector("[data-track-group] [data-track-id]") !== null`, 10000, "an artist's albums");
      const settled = await app.driver.executeScript("return [location.hash, window.__hashChanges];");
      await sleep(1000); // a redirect loop would keep moving meanwhile
      assert.deepEqual(await app.driver.executeScript("return [location.hash, window.__hashChanges];"), settled);
      assert.ok(settled[1] <= 2, `${settled[1]} route changes`);
      assert.match(settled[0], /^#\/artists\/./);
    });

    step("a save the library refuses keeps the form and its edits", async () => {
      const track = tracks[1];
      const field = await openEditor(track);
      await (await field("title")).clear();
      await (await field("title")).sendKeys("kept");
      await (await field("year")).clear();
      await (await field("year")).sendKeys("70000");
      // Refused with a reason that Save brings up: the field's own check (the web view
      // shows its message beside the field it focuses; the page hears it as the field's
      // "invalid" event) or a danger message. The field is :invalid before Save already.
      await app.driver.executeScript(`
        window.__refusal = null;
        const dangers = document.querySelectorAll('[data-type="danger"]').length;
        document.querySelector("form").addEventListener("invalid", (e) => void (window.__refusal ??= { field: e.target.name, reason: e.target.validationMessage }), { capture: true });
        window.__reasonShown = () => {
          const toast = [...document.querySelectorAll('[data-type="danger"]')].slice(dangers)[0];
          if (toast) return { toast: toast.textContent };
          const r = window.__refusal;
          return r && document.activeElement?.name === r.field && r;
        };`);
      await pressSave();
      const shown = await until(app, "window.__reasonShown()", 5000, "the reason shown");
      assert.ok(shown.toast ? shown.toast.trim() : shown.field === "year" && /65535/.test(shown.reason), JSON.stringify(shown));
      await sleep(500); // a wrong road would leave the form meanwhile
      assert.equal(await app.driver.executeScript("return location.hash;"), `#/tracks/${track.id}`);
      assert.equal(await (await field("title")).getAttribute("value"), "kept");
      assert.equal(await (await field("year")).getAttribute("value"), "70000");
      const stored = (await app.invoke("plugin:database|get_tracks", { ids: [track.id] })).value[0];
      assert.deepEqual(stored, track);
    });

    let created;
    step("a playlist is created, renamed during a composition and filled from the library's menu", async () => {
      const { driver } = app;
      const playlists = async () => (await app.invoke("plugin:database|get_all_playlists", {})).value;
      await go(app, "#/playlists");
      await driver.wait(async () => (await driver.findElements(By.css('button[aria-label="New Playlist"]'))).length > 0, 10000);
      await driver.findElement(By.css('button[aria-label="New Playlist"]')).click();
      await until(app, `/^#\\/playlists\\/[0-9a-f-]{36}$/.test(location.hash)`, 10000, "the new playlist's page");
      [created] = await playlists();

      // Rename in place; an input method is composing while Enter confirms its text.
      await driver.actions().contextClick(await driver.findElement(By.css(`nav a[href$="${created.id}"]`))).perform();
      await pickFromMenu("Down", "Return");
      const field = await app.waitFor(async () => (await driver.findElements(By.css('input[aria-label="Rename"]')))[0], 5000, "the rename field");
      await field.sendKeys("road trip");
      await driver.executeScript(`
        const input = arguments[0];
        input.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, input.value + " 旅行");
        input.dispatchEvent(new InputEvent("input", { bubbles: true, data: "旅行", isComposing: true, inputType: "insertCompositionText" }));
        input.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "Enter", code: "Enter", keyCode: 229, isComposing: true }));
        input.dispatchEvent(new KeyboardEvent("keyup", { bubbles: true, key: "Enter", code: "Enter", keyCode: 229, isComposing: true }));`, field);
      await sleep(300); // the confirming Enter must not commit meanwhile
      assert.equal((await driver.findElements(By.css('input[aria-label="Rename"]'))).length, 1, "the field is still open");
      assert.equal((await playlists())[0].name, "New playlist");
      await driver.executeScript(`arguments[0].dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "旅行" }));`, field);
      await field.sendKeys(Key.RETURN);
      await app.waitFor(async () => (await playlists())[0].name === "road trip 旅行", 10000, "the stored new name");

      // Fill it from the library's menu: all three tracks, "Add to playlist" > the playlist.
      await go(app, "#/library");
      await until(app, `document.querySelectorAll("[data-track-id]").length === ${FILES.length}`, 10000, "the library's rows");
      await (await rowOf(tracks[0])).click();
      await driver.actions().keyDown(Key.SHIFT).click(await rowOf(tracks[2])).keyUp(Key.SHIFT).perform();
      await driver.actions().contextClick(await rowOf(tracks[0])).perform();
      await pickFromMenu("Down", "Down", "Down", "Right", "Down", "Return");
      const ids = tracks.map((t) => t.id);
      await app.waitFor(async () => (await playlists())[0].tracks.length === 3, 10000, "the added tracks");
      assert.deepEqual((await playlists())[0].tracks, ids);
    });

    // Reordered through the list's own drag, with the real pointer and then the
    // keyboard. After the row menu of the step before, WebKit still counts the
    // right button as held (a user's release goes to the menu's grab; WebDriver's
    // release still reports the button), so the drag's press reaches the page as
    // a "mousedown" and a "pointermove", without a "pointerdown".
    const playlistOrder = async () => (await app.invoke("plugin:database|get_all_playlists", {})).value[0].tracks;
    const shown = () => app.driver.executeScript(`return [...document.querySelectorAll("[data-track-id]")].map((r) => r.dataset.trackId);`);
    const shownOrder = (order) =>
      until(app, `[...document.querySelectorAll("[data-track-id]")].map((r) => r.dataset.trackId).join() === ${JSON.stringify(order.join())}`,
        10000, `the rows in the order ${order.map((id) => tracks.findIndex((t) => t.id === id)).join()}`);
    step("the playlist is reordered by dragging a row with the pointer", async () => {
      const ids = tracks.map((t) => t.id);
      await go(app, `#/playlists/${created.id}`);
      await shownOrder(ids);
      await dragOnto(app, await rowOf(tracks[2]), await rowOf(tracks[0]));
      const reordered = [ids[2], ids[0], ids[1]];
      await app.waitFor(async () => (await playlistOrder()).join() === reordered.join(), 10000, "the stored order");
      await shownOrder(reordered);
    });

    // A keyboard drag while a track plays: the drag's keys (Space lifts and drops,
    // the arrows move, Escape puts back) are the drag's alone, so the music
    // neither pauses nor seeks and the list's selection stays on the lifted row.
    const selectedRows = () =>
      app.driver.executeScript(`return [...document.querySelectorAll('[aria-selected="true"]')].map((r) => r.dataset.trackId);`);
    // The rows of the view before stay on screen until the playlist has been read.
    const openPlaylist = async () => {
      await go(app, `#/playlists/${created.id}`);
      await until(app, `document.querySelector('nav a[aria-current="page"][href$="${created.id}"]') !== null &&
        document.querySelectorAll("[data-track-id]").length === ${FILES.length}`, 10000, "the playlist's rows");
    };
    const keyboardDrag = async (lifted, keys) => {
      const { x, y } = await screenPoint(app, await app.driver.findElement(By.css(`[data-track-id="${lifted}"]`)));
      execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y), "click", "1"]);
      await until(app, `document.activeElement?.dataset?.trackId === ${JSON.stringify(lifted)}`, 5000, "the clicked row focused");
      // Every pause of the element counts, and its state is read after each key has been handled.
      await app.driver.executeScript(`
        const audio = ${PLAYER}.audio;
        const watch = (window.__dragWatch = { pauses: 0, samples: [], stop: new AbortController() });
        audio.addEventListener("pause", () => watch.pauses++, { signal: watch.stop.signal });
        addEventListener("keydown", (e) => setTimeout(() => watch.samples.push([e.key, audio.paused, audio.currentTime])), { capture: true, signal: watch.stop.signal });`);
      execFileSync("xdotool", ["key", "--delay", "150", ...keys]);
      await until(app, `window.__dragWatch.samples.length === ${keys.length}`, 5000, "the keys heard");
    };
    const dragWatched = () =>
      app.driver.executeScript(`const w = window.__dragWatch; w.stop.abort(); return { pauses: w.pauses, samples: w.samples };`);
    const playedThroughout = async ({ pauses, samples }) => {
      assert.equal(pauses, 0, `pauses during the drag: ${JSON.stringify(samples)}`);
      assert.ok(samples.every(([, paused]) => !paused), `paused during the drag: ${JSON.stringify(samples)}`);
      // Seeking by ten seconds would show as a jump between two keys 150 ms apart.
      const times = samples.map(([, , time]) => time);
      assert.ok(times.every((t, i) => i === 0 || (t >= times[i - 1] && t - times[i - 1] < 5)), `times during the drag: ${times}`);
      await advances();
    };

    step("a keyboard reorder while a track plays: Space, two steps down, Space; the track plays on", async () => {
      await openPlaylist();
      const before = await shown();
      // The long track plays, from the playlist; another row is moved.
      await doubleClickOn(app, await rowOf(tracks[0]));
      await playing(tracks[0], "the long track playing");
      const moved = before.find((id) => id !== tracks[0].id);
      const reordered = before.filter((id) => id !== moved);
      reordered.splice(Math.min(before.indexOf(moved) + 2, before.length - 1), 0, moved);
      await keyboardDrag(moved, ["space", "Down", "Down", "space"]);
      await app.waitFor(async () => (await playlistOrder()).join() === reordered.join(), 10000, "the stored order");
      await shownOrder(reordered);
      await playedThroughout(await dragWatched());
      assert.deepEqual(await selectedRows(), [moved], "the moved row stays selected");
    });

    step("Escape puts a lifted row back, with no other action; the track plays on", async () => {
      await openPlaylist();
      if (!(await app.driver.executeScript(`return !${PLAYER}.audio.paused;`))) {
        await doubleClickOn(app, await rowOf(tracks[0]));
        await playing(tracks[0], "the long track playing");
      }
      const before = await shown();
      const stored = await playlistOrder();
      const hash = await app.driver.executeScript("return location.hash;");
      const lifted = before.find((id) => id !== tracks[0].id);
      await keyboardDrag(lifted, ["space", "Down", "Escape"]);
      await sleep(500); // a drop or a global action would show meanwhile
      await playedThroughout(await dragWatched());
      assert.deepEqual(await playlistOrder(), stored);
      assert.deepEqual(await shown(), before);
      assert.deepEqual(await selectedRows(), [lifted]);
      assert.equal(await app.driver.executeScript("return location.hash;"), hash);
      await app.driver.executeScript(`${PLAYER}.pause();`);
    });

    // Without the stream server the element plays the file the program opened
    // for it; where the program's web-process extension is missing the page
    // reads the file whole first, through the asset protocol, and that road is
    // taken here (the page no longer sees the extension's function). The second
    // action goes into the first: Space goes out once the page has taken the
    // double-click and asked for the file (never with the clicks in one burst of
    // X events, where the key may reach the page first), the read waiting for the
    // key; the page notes at the key whether the read was still going, so the
    // step fails rather than passes by chance when it was not.
    step("a large file's read: the old track stops at once, and Space during the read keeps it paused", async () => {
      // The page read anew, its rows shown (after the start-up refresh, where it runs).
      const reloaded = async (count) => {
        await app.driver.navigate().refresh();
        const shown = `${PLAYER} !== undefined && document.querySelectorAll("[data-track-id]").length === ${count} &&
          !document.body.innerText.includes("scanning")`;
        await app.waitFor(async () => {
          await until(app, shown, 20000, `the library's ${count} rows`);
          await sleep(1000);
          return app.driver.executeScript(`return ${shown};`);
        }, 40000, `the library's ${count} rows, for good`);
        await app.driver.executeScript(`window.__played = []; ${PLAYER}.on("play", () => window.__played.push(${PLAYER}.getTrack()?.id));`);
      };
      // (After the start-up refresh, which is one scan at a time with this one.)
      await go(app, "#/library");
      await until(app, `document.querySelectorAll("[data-track-id]").length === ${FILES.length}`, 20000, "the library's rows");
      const scan = await app.waitFor(async () => {
        const answer = await app.invoke("plugin:database|scan_library", { importPaths: [bigFolder], refresh: false });
        return answer.ok && answer;
      }, 20000, "a scan of the large file's folder");
      assert.equal(scan.value.track_count, 1, JSON.stringify(scan));
      const big = (await app.invoke("plugin:database|get_all_tracks", {})).value.find((t) => t.path.startsWith(bigFolder));
      try {
        await go(app, "#/library");
        await reloaded(FILES.length + 1);
        // Until the page is read anew (below).
        await app.driver.executeScript("window.__SONAVEL_FILE__ = undefined;");
        await doubleClickOn(app, await rowOf(tracks[0]));
        await playing(tracks[0], "the first track playing");
        await until(app, `${PLAYER}.audio.currentTime > 0.5`, 10000, "the first track's time");
        await app.driver.executeScript(`
          window.__atSpace = null;
          // (The old track plays from a blob of its own too.)
          const times = (window.__times = { oldSrc: ${PLAYER}.audio.src });
          addEventListener("dblclick", () => (times.chosen ??= performance.now()), { capture: true });
          // The read has ended when the element is given the chosen file's bytes.
          ${PLAYER}.audio.addEventListener("loadstart", () => {
            if (times.chosen !== undefined && ${PLAYER}.audio.src.startsWith("blob:")) times.read ??= performance.now();
          });
          // The large file's read, once asked for, waits for the key: the program
          // serves the file on its main thread, where a key sent during the
          // transfer may wait for its end (seen: 5.7 s).
          const fetchFile = (window.__fetchFile = window.fetch);
          const keyed = new Promise((done) => (window.__releaseRead = done));
          window.fetch = function (input, init) {
            if (!String(input?.url ?? input).includes(${JSON.stringify(basename(big.path))})) return fetchFile.call(this, input, init);
            times.readStarted ??= performance.now();
            return keyed.then(() => fetchFile.call(this, input, init));
          };
          addEventListener("keydown", (event) => {
            if (event.key !== " " || window.__atSpace) return;
            const a = ${PLAYER}.audio;
            times.key = performance.now();
            // The element announces a new source a moment after it has it.
            const readEnded = times.read !== undefined || (a.src !== "" && a.src !== times.oldSrc);
            window.__atSpace = { track: ${PLAYER}.getTrack()?.id, readEnded, src: a.src, paused: a.paused,
              time: a.currentTime, header: document.querySelector("header").innerText };
            window.__releaseRead();
          }, { capture: true });`);
        const { x, y } = await screenPoint(app, await rowOf(big));
        execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y), "click", "--repeat", "2", "--delay", "60", "1"]);
        // The key only once the page has taken the double-click and the read is under way.
        await until(app, "window.__times.readStarted !== undefined", 20000, "the large file's read to start");
        execFileSync("xdotool", ["key", "space"]);
        const atSpace = await app.waitFor(() => app.driver.executeScript("return window.__atSpace;"), 10000, "the Space key");
        assert.equal(atSpace.track, big.id, "the large file chosen before the key");
        const times = await app.driver.executeScript("return window.__times;");
        assert.equal(atSpace.readEnded, false, `the key came after the read had ended (${JSON.stringify({ atSpace, times })}): the race was not run`);
        // The old track: silent at once, and the bar shows the new track at its start.
        assert.deepEqual([atSpace.src, atSpace.paused, atSpace.time], ["", true, 0], "the old track, during the read");
        assert.match(atSpace.header, /Large/);
        assert.match(atSpace.header, /00:00/);
        // The read ends; the file stays paused.
        await until(app, `${PLAYER}.audio.src.startsWith("blob:")`, 60000, "the end of the read");
        await sleep(1500);
        const after = await app.driver.executeScript(`const a = ${PLAYER}.audio;
          return { paused: a.paused, time: a.currentTime, state: ${PLAYER}.getState().isPaused, track: ${PLAYER}.getTrack()?.id };`);
        assert.deepEqual(after, { paused: true, time: 0, state: true, track: big.id });
        assert.equal(await (await headerButton("Play")).isDisplayed(), true);
        assert.ok(!(await app.driver.executeScript("return window.__played;")).includes(big.id), "the large file never played");
      } finally {
        await app.driver.executeScript(`window.__releaseRead?.(); if (window.__fetchFile) window.fetch = window.__fetchFile; ${PLAYER}.stop();`).catch(() => {});
        await app.invoke("plugin:database|remove_tracks", { ids: [big.id] });
        await reloaded(FILES.length);
      }
    }, { skip: row.stream && "the stream server plays without reading the file first" });
  });
}
