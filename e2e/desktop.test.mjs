// The window among the desktop's own ways, in the real window with real input
// (xdotool) and a desktop portal on the test's session bus: following the desktop
// between light and dark, the menu's accelerators while the menu bar is hidden,
// and moving the window by the page's drag regions.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "./harness.js";
import { sleep, until, withConfig } from "./helpers/index.mjs";

const LIGHT_BACKGROUND = "hsl(0, 0%, 100%)";
const DARK_BACKGROUND = "hsl(216, 0%, 9.5%)";

let app;
let portal;
let windowId;

/** Starts the test portal with `scheme` (1 dark, 2 light); resolves once it owns its name. */
async function startPortal(scheme) {
  const script = join(dirname(fileURLToPath(import.meta.url)), "fake_portal.py");
  const child = spawn("/usr/bin/python3", [script, String(scheme)], { stdio: ["pipe", "pipe", "inherit"] });
  let said = "";
  child.stdout.on("data", (d) => (said += d));
  const end = Date.now() + 10000;
  while (!said.includes("ready")) {
    if (child.exitCode !== null || Date.now() > end) throw new Error("the test portal did not start");
    await sleep(50);
  }
  return {
    async set(value) {
      const count = said.split(`changed ${value}`).length;
      child.stdin.write(`color-scheme ${value}\n`);
      while (said.split(`changed ${value}`).length === count) await sleep(20);
    },
    stop: () => child.kill("SIGTERM"),
  };
}

const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" });
function geometry() {
  const shell = xdotool("getwindowgeometry", "--shell", windowId);
  return Object.fromEntries(shell.trim().split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]));
}

before(async () => {
  portal = await startPortal(2);
  app = await launch({ setup: withConfig('language = "en"') }); // theme: follow the desktop
  await app.invoke("plugin:app-menu|show_window");
  await until(app, `document.querySelector("header [data-drag-region]") !== null`, 20000, "the page's header");
  [windowId] = xdotool("search", "--onlyvisible", "--name", "^Sonavel$").split("\n");
  assert.ok(windowId, "the window on screen");
});

after(async () => {
  await app?.stop();
  portal?.stop();
});

const background = () => app.driver.executeScript(`return document.documentElement.style.getPropertyValue("--background");`);
const windowTheme = async () => (await app.invoke("plugin:window|theme", { label: "main" })).value;

test("a window that follows the desktop turns dark and light with it, and the page at once", async () => {
  assert.equal(await windowTheme(), "light");
  assert.equal(await background(), LIGHT_BACKGROUND);

  await portal.set(1);
  await until(app, `document.documentElement.style.getPropertyValue("--background") === ${JSON.stringify(DARK_BACKGROUND)}`, 5000,
    "the page drawn dark");
  assert.equal(await windowTheme(), "dark");

  await portal.set(2);
  await until(app, `document.documentElement.style.getPropertyValue("--background") === ${JSON.stringify(LIGHT_BACKGROUND)}`, 5000,
    "the page drawn light again");
  assert.equal(await windowTheme(), "light");

  // A theme of its own: the desktop's switch leaves the window and the page alone.
  assert.equal((await app.invoke("plugin:window|set_theme", { label: "main", value: "light" })).ok, true);
  await portal.set(1);
  await sleep(1000); // nothing to wait on: the page must stay as it is meanwhile
  assert.equal(await background(), LIGHT_BACKGROUND);
  assert.equal(await windowTheme(), "light");
  // Back to following: the desktop's current preference shows.
  assert.equal((await app.invoke("plugin:window|set_theme", { label: "main", value: null })).ok, true);
  assert.equal(await windowTheme(), "dark");
  await portal.set(2);
  await until(app, `document.documentElement.style.getPropertyValue("--background") === ${JSON.stringify(LIGHT_BACKGROUND)}`, 5000,
    "the page light after following again");
});

test("a menu accelerator (Ctrl+R, Reload) works while the menu bar is hidden", async () => {
  assert.equal((await app.invoke("plugin:config|get_config", {})).value.menu_bar_visible, false);
  xdotool("windowfocus", "--sync", windowId);

  // Ctrl+R: the menu's Reload loads the page again.
  await app.driver.executeScript("window.__beforeReload = true;");
  xdotool("key", "ctrl+r");
  await until(app, `window.__beforeReload === undefined && document.querySelector("header") !== null`, 10000, "the reloaded page");
});

test("pressing on the header's empty space and dragging moves the window", async () => {
  await until(app, `document.querySelector("header [data-drag-region]") !== null`, 20000, "the page's header");
  // A point of the header where the pressed element is a drag region itself.
  const point = await app.driver.executeScript(`
    const spots = [];
    const r = document.querySelector("header").getBoundingClientRect();
    for (let y = r.top + 4; y < r.bottom - 4; y += 4)
      for (let x = r.left + 4; x < r.right - 4; x += 4) {
        const hit = document.elementFromPoint(x, y);
        if (hit && hit.hasAttribute("data-drag-region")) spots.push({ x: Math.round(x), y: Math.round(y) });
      }
    return spots[Math.floor(spots.length / 2)] ?? null;`);
  assert.ok(point, "an empty spot of a drag region");
  const start = geometry();
  const x = start.X + point.x;
  const y = start.Y + point.y;
  xdotool("mousemove", "--sync", String(x), String(y));
  xdotool("mousedown", "1");
  try {
    xdotool("mousemove", "--sync", String(x + 10), String(y + 5));
    // The move begins once the page's call has reached the window: from then on
    // the pointer carries the window.
    let nudge = 0;
    await app.waitFor(async () => {
      nudge = nudge === 2 ? 4 : 2;
      xdotool("mousemove", String(x + 10 + nudge), String(y + 5));
      await sleep(100);
      return geometry().X !== start.X;
    }, 10000, "the window to follow the pointer");
    for (let i = 1; i <= 5; i++) {
      xdotool("mousemove", "--sync", String(x + 10 + 30 * i), String(y + 5 + 15 * i));
      await sleep(60);
    }
  } finally {
    xdotool("mouseup", "1");
  }
  await app.waitFor(() => {
    const now = geometry();
    return now.X - start.X >= 100 && now.Y - start.Y >= 50;
  }, 5000, "the window moved").catch((e) => {
    throw new Error(`${e.message}: from ${JSON.stringify(start)} to ${JSON.stringify(geometry())}`);
  });
  const end = geometry();
  assert.ok(Math.abs(end.X - start.X - 150) <= 20 && Math.abs(end.Y - start.Y - 75) <= 20, `${JSON.stringify(start)} -> ${JSON.stringify(end)}`);

  // A press without a move stays a click: the window stays where it is.
  xdotool("mousemove", "--sync", String(end.X + point.x), String(end.Y + point.y));
  xdotool("click", "1");
  await sleep(500);
  assert.deepEqual(geometry(), end);
});
