// The page at library scale, in the real window: a seeded synthetic library
// (SONAVEL_BENCH_TRACKS tracks, default 50000) written straight into the
// program's database, then the figures a user feels, each next to its goal:
// first painted rows of the library view, search keystroke-to-paint latency,
// long frames while scrolling the list top to bottom, Ctrl+A and the context
// menu, and the web process's memory.
//
// Run: SONAVEL_BIN=build/sonavel dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/page_bench.mjs
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { launch, tempDir } from "../e2e/harness.js";
import { createDatabase, insertTracks, syntheticTracks, until, withConfig } from "../e2e/helpers/index.mjs";

const COUNT = Number(process.env.SONAVEL_BENCH_TRACKS ?? 50000);
const GOALS = { firstRowsMs: 1500, searchP95Ms: 50, longFrameShare: 0.05 };

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ms = (v) => `${v.toFixed(1)} ms`;
const line = (name, value, goal, ok) => console.log(`${name.padEnd(34)} ${value.padStart(12)}   goal ${goal.padEnd(10)} ${ok === undefined ? "" : ok ? "ok" : "MISSED"}`);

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

const home = tempDir("sonavel-bench-home-");
const config = withConfig('language = "en"', 'default_view = "Playlists"');
let app;
try {
  const db = await createDatabase(home, config);
  const seeding = Date.now();
  insertTracks(db, syntheticTracks(COUNT, 7));
  console.log(`== page at ${COUNT} tracks (seeded in ${((Date.now() - seeding) / 1000).toFixed(1)} s)`);

  app = await launch({ home, setup: config });
  await app.waitFor(() => app.driver.executeScript(`return location.hash.startsWith("#/playlists");`), 15000, "the start view");
  const { driver } = app;
  await app.invoke("plugin:app-menu|show_window");
  await driver.manage().setTimeouts({ script: 120000 });

  // 1. Opening the library view to the first painted rows.
  // (WebDriver ends a script when the page navigates, so the watcher runs on its own.)
  await driver.executeScript(`
    window.__firstRows = null;
    const start = performance.now();
    const check = () => {
      if (document.querySelector("[data-track-id]")) requestAnimationFrame(() => setTimeout(() => (window.__firstRows = performance.now() - start)));
      else requestAnimationFrame(check);
    };
    setTimeout(() => { location.hash = "#/library"; requestAnimationFrame(check); });`);
  // While the page is busy loading, the driver's calls can fail: keep asking.
  const firstRows = await app.waitFor(() => driver.executeScript("return window.__firstRows;").catch(() => null), 120000, "the first rows");
  line("library view: first rows", ms(firstRows), `${GOALS.firstRowsMs} ms`, firstRows <= GOALS.firstRowsMs);
  await until(app, `document.querySelector('[aria-label="Library status"]').textContent.includes("${COUNT.toLocaleString("en-US").slice(0, 2)}")`, 20000, "the footer count").catch(() => {});

  // 2. Search: each keystroke to the next painted frame that shows its result.
  const samples = await driver.executeAsyncScript(`
    const done = arguments[0];
    const input = document.querySelector('input[aria-label="Search library"]');
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const list = () => [...document.querySelectorAll("[data-track-id]")].slice(0, 30).map((r) => r.dataset.trackId).join();
    const texts = ["love", "cœur", "mañana", "shadow river", "zzz"];
    const keystrokes = [];
    for (const text of texts) {
      for (let i = 1; i <= text.length; i++) keystrokes.push(text.slice(0, i));
      keystrokes.push("");
    }
    const times = [];
    const next = (k) => {
      if (k === keystrokes.length) return done(times);
      const before = list();
      const start = performance.now();
      setValue.call(input, keystrokes[k]);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      let frames = 0;
      const wait = () => {
        // Shown once the rows differ, or after a few frames when the result is the same rows.
        if (list() !== before || ++frames > 30) setTimeout(() => { times.push(performance.now() - start); setTimeout(() => next(k + 1), 30); });
        else requestAnimationFrame(wait);
      };
      requestAnimationFrame(wait);
    };
    next(0);`);
  const median = percentile(samples, 50);
  const p95 = percentile(samples, 95);
  line("search keystroke to paint, median", ms(median), "-");
  line("search keystroke to paint, p95", ms(p95), `${GOALS.searchP95Ms} ms`, p95 <= GOALS.searchP95Ms);

  // 3. Scrolling the whole list, top to bottom, one step per frame.
  const frames = await driver.executeAsyncScript(`
    const done = arguments[0];
    const list = document.querySelector('[role="listbox"]');
    list.scrollTop = 0;
    const step = Math.max(600, Math.ceil(list.scrollHeight / 600));
    const intervals = [];
    let last = null;
    const tick = (now) => {
      if (last !== null) intervals.push(now - last);
      last = now;
      if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return done({ intervals, step });
      list.scrollTop += step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);`);
  const long = frames.intervals.filter((i) => i > 33).length / frames.intervals.length;
  line("scroll: long frames (> 33 ms)", `${(long * 100).toFixed(1)} %`, "< 5 %", long < GOALS.longFrameShare);
  console.log(`  (${frames.intervals.length} frames, ${frames.step} px per frame)`);

  // 4. Ctrl+A in the list, then the context menu of the selection.
  await driver.executeScript(`
    const list = document.querySelector('[role="listbox"]');
    list.scrollTop = 0;
    window.__benchMenu = null;
    const transport = window.__SONAVEL__;
    const invoke = transport.invoke.bind(transport);
    transport.invoke = (cmd, args) => {
      if (cmd === "plugin:menu|popup" && window.__benchMenu && !window.__benchMenu.end) window.__benchMenu.end = performance.now();
      return invoke(cmd, args);
    };`);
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
  await driver.executeScript(`window.__benchMenu = { start: performance.now() };`);
  await driver.actions().contextClick(row).perform();
  const menu = await app.waitFor(() => driver.executeScript(`const m = window.__benchMenu; return m.end ? m.end - m.start : null;`), 20000, "the context menu").catch(() => -1);
  line("context menu of all tracks", menu < 0 ? "failed" : ms(menu), "-");
  try {
    execFileSync("xdotool", ["key", "Escape"]);
  } catch {
    // no menu to close
  }

  // 5. Memory of the web process.
  line("web process memory (RSS)", `${(webProcessMemory() / 1024).toFixed(0)} MiB`, "-");
} catch (e) {
  console.log(`benchmark failed: ${e.name} ${e.message}\n--- program output (tail) ---\n${app?.output().split("\n").filter((l) => !/ALSA|dbus|Spi/.test(l)).slice(-15).join("\n")}`);
  process.exitCode = 1;
} finally {
  await app?.stop();
  rmSync(home, { recursive: true, force: true });
}
