// The page at library scale, in the real window: a seeded synthetic library
// (SONAVEL_BENCH_TRACKS tracks, default 50000) written straight into the
// program's database, then the figures a user feels, each next to its goal:
// first painted rows of the library view, search keystroke-to-paint latency,
// long frames while scrolling the list top to bottom, Ctrl+A and the context
// menu, and the web process's memory. Last, the cold case: the program
// started on the library view, launch to the first painted rows.
//
// Run: SONAVEL_BIN=build/sonavel dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/page_bench.mjs
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { binaryPath, launch, tempDir } from "../e2e/harness.js";
import { createDatabase, insertTracks, sleep, syntheticTracks, until, visibleWindows, withConfig } from "../e2e/helpers/index.mjs";

const COUNT = Number(process.env.SONAVEL_BENCH_TRACKS ?? 50000);
const FIRST_ROWS_ROUNDS = 3;
const GOALS = { firstRowsMs: 800, coldFirstRowsMs: 2000, searchP95Ms: 50, longFrameShare: 0.05, webProcessMiB: 500 };
// Typed one character at a time, each followed by clearing the box.
const SEARCHES = ["love", "cœur", "mañana", "shadow river", "zzz"];
const KEYSTROKES = SEARCHES.flatMap((text) => [...Array.from(text, (_, i) => text.slice(0, i + 1)), ""]);

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ms = (v) => `${v.toFixed(1)} ms`;
const line = (name, value, goal, ok, reference) =>
  console.log(
    `${name.padEnd(34)} ${value.padStart(12)}   goal ${goal.padEnd(10)} ${(ok === undefined ? "" : ok ? "ok" : "MISSED").padEnd(7)}` +
      (reference ? `(before the out-of-band road: ${reference})` : ""),
  );
// The figures of the same benchmark at 50,000 tracks before the track list came out
// of band (an idle 8-core machine).
const BEFORE = { firstRows: "1518 ms", cold: "2840 ms", drag: "11.5 %", memory: "691 MiB" };

/** Resident memory (kB) of the web processes started by the program. */
function webProcessMemory() {
  let total = 0;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, "utf8");
      if (!/^Name:\s*WebKitWebProces/m.test(status)) continue;
      const environ = readFileSync(`/proc/${pid}/environ`, "utf8");
      if (!environ.includes(`XDG_CONFIG_HOME=${home}\0`)) continue;
      total += Number(/^VmRSS:\s*(\d+)/m.exec(status)?.[1] ?? 0);
    } catch {
      // gone, or not ours
    }
  }
  return total;
}

/**
 * Launch to the first painted rows, the program started on the library view
 * with no driver attached: its first-paint probe reports the first frame that
 * shows a track row, and the program then exits.
 */
async function coldFirstRows(data) {
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: home,
    XDG_DATA_HOME: join(data, "data"),
    XDG_CACHE_HOME: join(data, "cache"),
    SONAVEL_BENCH_FIRST_PAINT: "1",
    SONAVEL_BENCH_FIRST_PAINT_SELECTOR: "[data-track-id]",
  };
  const start = Date.now();
  const child = spawn(binaryPath(), [], { env, stdio: ["ignore", "pipe", "ignore"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  try {
    while (!output.includes("first-paint\n")) {
      if (child.exitCode !== null) throw new Error(`the program exited with ${child.exitCode} before its first rows`);
      if (Date.now() - start > 120000) throw new Error("no first rows within 120 s");
      await sleep(5);
    }
    return Date.now() - start;
  } finally {
    for (let i = 0; i < 100 && child.exitCode === null; i++) await sleep(50);
    if (child.exitCode === null) child.kill("SIGKILL");
  }
}

const home = tempDir("sonavel-bench-home-");
const coldData = tempDir("sonavel-bench-data-");
const config = withConfig('language = "en"', 'default_view = "Playlists"');
let app;
try {
  const db = await createDatabase(home, config);
  const seeding = Date.now();
  insertTracks(db, syntheticTracks(COUNT, 7));
  console.log(`== page at ${COUNT} tracks (seeded in ${((Date.now() - seeding) / 1000).toFixed(1)} s)`);

  // 1. Opening the library view to the first painted rows, in a fresh program each
  // time (a second opening would find the list already read); the last one stays.
  // (WebDriver ends a script when the page navigates, so the watcher runs on its own.)
  const openings = [];
  for (let round = 0; round < FIRST_ROWS_ROUNDS; round++) {
    if (app) await app.stop();
    app = await launch({ home, setup: config });
    await app.waitFor(() => app.driver.executeScript(`return location.hash.startsWith("#/playlists");`), 15000, "the start view");
    await app.invoke("plugin:app-menu|show_window");
    await app.driver.manage().setTimeouts({ script: 120000 });
    await app.driver.executeScript(`
      window.__firstRows = null;
      const start = performance.now();
      const check = () => {
        if (document.querySelector("[data-track-id]")) requestAnimationFrame(() => setTimeout(() => (window.__firstRows = performance.now() - start)));
        else requestAnimationFrame(check);
      };
      setTimeout(() => { location.hash = "#/library"; requestAnimationFrame(check); });`);
    // While the page is busy loading, the driver's calls can fail: keep asking.
    openings.push(await app.waitFor(() => app.driver.executeScript("return window.__firstRows;").catch(() => null), 120000, "the first rows"));
  }
  const { driver } = app;
  const firstRows = percentile(openings, 50);
  line("library view: first rows", ms(firstRows), `${GOALS.firstRowsMs} ms`, firstRows <= GOALS.firstRowsMs, BEFORE.firstRows);
  console.log(`  (median of ${openings.length} openings: ${openings.map((t) => t.toFixed(0)).join(", ")} ms)`);
  await until(app, `document.querySelector('[aria-label="Library status"]').textContent.includes("${COUNT.toLocaleString("en-US").slice(0, 2)}")`, 20000, "the footer count").catch(() => {});

  // 2. Search: each keystroke to the frame that paints its result. The page is
  // watched for changes; the keystroke counts as shown at the first paint
  // after its last change, once a few frames have passed without another
  // (a keystroke whose result looks the same counts at its first paint).
  const samples = await driver.executeAsyncScript(`
    const [keystrokes, done] = arguments;
    const input = document.querySelector('input[aria-label="Search library"]');
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    let changed = false;
    const observer = new MutationObserver(() => (changed = true));
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const times = [];
    const next = (k) => {
      if (k === keystrokes.length) {
        observer.disconnect();
        return done(times);
      }
      const start = performance.now();
      changed = false;
      setValue.call(input, keystrokes[k]);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      let painted = null;
      let first = true;
      let quiet = 0;
      const frame = () => {
        const fresh = changed || first;
        changed = false;
        first = false;
        // A timer set in a frame callback runs once that frame has been painted.
        if (fresh) {
          quiet = 0;
          setTimeout(() => (painted = performance.now()));
        } else if (++quiet >= 5) {
          times.push(painted - start);
          return setTimeout(() => next(k + 1), 30);
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    };
    next(0);`, KEYSTROKES);
  const slowest = samples.map((t, k) => [t, k]).sort((a, b) => b[0] - a[0]).slice(0, 4);
  const median = percentile(samples, 50);
  const p95 = percentile(samples, 95);
  line("search keystroke to paint, median", ms(median), "-");
  line("search keystroke to paint, p95", ms(p95), `${GOALS.searchP95Ms} ms`, p95 <= GOALS.searchP95Ms);
  console.log(`  (${samples.length} keystrokes; slowest: ${slowest.map(([t, k]) => `${JSON.stringify(KEYSTROKES[k])} ${t.toFixed(0)} ms`).join(", ")})`);

  // 3. Scrolling, one step per frame. Two cases: the whole list top to bottom
  // at 1/600 of its height per frame (2,500 px at 50k tracks, as when the
  // scroll bar's thumb is dragged down: every drawn row is new in every
  // frame), and wheel steps of 120 px per frame (four rows, a mouse wheel
  // turned steadily) over 600 frames from the top.
  const scroll = (step, maxFrames) =>
    driver.executeAsyncScript(
      `
    const [fixedStep, maxFrames, done] = arguments;
    const list = document.querySelector('[role="listbox"]');
    list.scrollTop = 0;
    const step = fixedStep || Math.max(600, Math.ceil(list.scrollHeight / 600));
    const intervals = [];
    let last = null;
    const tick = (now) => {
      if (last !== null) intervals.push(now - last);
      last = now;
      if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1 || intervals.length >= maxFrames) return done({ intervals, step });
      list.scrollTop += step;
      requestAnimationFrame(tick);
    };
    // Starts on a quiet frame.
    requestAnimationFrame(() => requestAnimationFrame(tick));`,
      step,
      maxFrames,
    );
  for (const [name, step, maxFrames] of [
    ["scroll: long frames (> 33 ms)", 0, 100000],
    ["scroll by wheel steps: long frames", 120, 600],
  ]) {
    const frames = await scroll(step, maxFrames);
    const long = frames.intervals.filter((i) => i > 33).length / frames.intervals.length;
    line(name, `${(long * 100).toFixed(1)} %`, "< 5 %", long < GOALS.longFrameShare, step === 0 ? BEFORE.drag : undefined);
    console.log(`  (${frames.intervals.length} frames, ${frames.step} px per frame, p95 frame ${ms(percentile(frames.intervals, 95))})`);
  }

  // 4. Ctrl+A in the list, then the context menu of the selection.
  await driver.executeScript(`document.querySelector('[role="listbox"]').scrollTop = 0;`);
  // The rows of the top are drawn a frame after the scroll.
  await driver.executeAsyncScript(`const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done)));`);
  const row = await driver.findElement({ css: "[data-track-id]" });
  await row.click();
  const selectAll = await driver.executeAsyncScript(`
    const done = arguments[0];
    const start = performance.now();
    document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "a", code: "KeyA", ctrlKey: true, bubbles: true }));
    const check = () => {
      const rows = document.querySelectorAll("[data-track-id]");
      if (rows.length && [...rows].every((r) => r.getAttribute("aria-selected") === "true")) setTimeout(() => done(performance.now() - start));
      else if (performance.now() - start > 10000) done(-1);
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);`);
  line("Ctrl+A to painted selection", selectAll < 0 ? "failed" : ms(selectAll), "-");
  // The menu is a native window: from the right-click to its appearance on
  // screen. The page's share is its handling of the click, up to the menu's
  // command being sent.
  await driver.executeScript(`
    window.__menuHandling = null;
    let start = 0;
    document.addEventListener("contextmenu", () => (start = performance.now()), { capture: true, once: true });
    document.addEventListener("contextmenu", () => (window.__menuHandling = performance.now() - start), { once: true });`);
  const before = new Set(visibleWindows());
  const menuStart = Date.now();
  await driver.actions().contextClick(row).perform();
  let menu = -1;
  while (Date.now() - menuStart < 20000) {
    if (visibleWindows().some((id) => !before.has(id))) {
      menu = Date.now() - menuStart;
      break;
    }
    await sleep(10);
  }
  line("context menu of all tracks", menu < 0 ? "failed" : ms(menu), "-");
  const handling = await driver.executeScript("return window.__menuHandling;");
  if (handling !== null) line("  the page's handling of the click", ms(handling), "-");
  try {
    execFileSync("xdotool", ["key", "Escape"]);
  } catch {
    // no menu to close
  }

  // 5. Memory of the web process.
  const memory = webProcessMemory() / 1024;
  line("web process memory (RSS)", `${memory.toFixed(0)} MiB`, `${GOALS.webProcessMiB} MiB`, memory <= GOALS.webProcessMiB, BEFORE.memory);

  // For reference: the native side's share of the first rows, one more load of the library.
  const load = await driver.executeAsyncScript(`
    const done = arguments[0];
    const start = performance.now();
    window.__SONAVEL__.invoke("plugin:database|get_all_tracks").then(() => done(performance.now() - start), () => done(-1));`);
  line("  get_all_tracks alone, in the reply", load < 0 ? "failed" : ms(load), "-");
  // The road the page takes where the web-process extension is loaded.
  const outOfBand = await driver.executeAsyncScript(`
    const done = arguments[0];
    if (typeof window.__SONAVEL_BULK__ !== "function") return done(-1);
    const take = (id) => new Promise((ok, no) => window.__SONAVEL_BULK__(id, (e, v) => (e == null ? ok(v) : no(e))));
    const start = performance.now();
    window.__SONAVEL__.invoke("plugin:database|get_all_tracks", {}, { bulk: take }).then(() => done(performance.now() - start), () => done(-1));`);
  line("  get_all_tracks alone, out of band", outOfBand < 0 ? "not available" : ms(outOfBand), "-");
  const firstLoad = /\[DatabaseBridge\] getAllTracks \((\d+)ms\)/.exec(app.output())?.[1];
  if (firstLoad !== undefined) line("  get_all_tracks in the first rows", `${firstLoad}.0 ms`, "-");

  // 6. Cold: the program started on the library view (one instance at a time).
  await app.stop();
  app = undefined;
  withConfig('language = "en"', 'default_view = "Library"')(home);
  const colds = [];
  for (let i = 0; i < 3; i++) colds.push(await coldFirstRows(coldData));
  const cold = percentile(colds, 50);
  line("cold start: launch to first rows", ms(cold), `${GOALS.coldFirstRowsMs} ms`, cold <= GOALS.coldFirstRowsMs, BEFORE.cold);
  console.log(`  (median of ${colds.length} launches: ${colds.map((t) => t.toFixed(0)).join(", ")} ms)`);
} catch (e) {
  console.log(`benchmark failed: ${e.name} ${e.message}\n--- program output (tail) ---\n${app?.output().split("\n").filter((l) => !/ALSA|dbus|Spi/.test(l)).slice(-15).join("\n")}`);
  process.exitCode = 1;
} finally {
  await app?.stop();
  // The web process of the last cold launch may still be writing its caches.
  for (const dir of [home, coldData]) rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
