// Folders dragged from another program onto the window join the library: a small
// GTK drag source offers a folder and a file as a URI list, xdotool carries them
// over the window with the pointer and drops them there.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { pathToFileURL } from "node:url";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { makeTone, sleep, visibleWindows, withConfig } from "./helpers/index.mjs";

// A window whose whole area is a drag source of the URIs given as arguments.
const DRAG_SOURCE = `
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
uris = sys.argv[1:]
win = Gtk.Window(title="drag source")
win.set_default_size(160, 160)
area = Gtk.EventBox()
area.add(Gtk.Label(label="drag me"))
win.add(area)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
area.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))
area.connect("drag-end", lambda *a: print("drag-end", flush=True))
win.connect("destroy", Gtk.main_quit)
win.move(1000, 100)
win.show_all()
print("ready", flush=True)
Gtk.main()
`;

let app;
let music;
let loose;

function geometry(id) {
  const shell = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)`, "m").exec(shell)?.[1] ?? 0);
  return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
}

const pointer = (...args) => execFileSync("xdotool", args);

async function hover(x, y, times = 5) {
  for (let i = 0; i < times; i++) {
    pointer("mousemove", String(x + i), String(y));
    await sleep(50);
  }
}

const overlayShown = () =>
  app.driver.executeScript(
    "const t = [...document.querySelectorAll('div')].find((e) => e.textContent === 'Add music to the library');" +
      "return t !== undefined && t.parentElement.getAttribute('aria-hidden') === 'false';",
  );

/**
 * Drags `paths` from a new drag source to the middle of window "main" and drops
 * them. `whileOver` runs with the drag over the window, before the drop.
 */
async function dragOnto(paths, whileOver = async () => {}) {
  const before = visibleWindows();
  const main = before.map(geometry).sort((a, b) => b.width * b.height - a.width * a.height)[0];
  assert.ok(main, "window main is not on screen");
  const source = spawn("/usr/bin/python3", ["-c", DRAG_SOURCE, ...paths.map((p) => pathToFileURL(p).href)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let said = "";
  source.stdout.on("data", (d) => (said += d));
  try {
    await app.waitFor(() => said.includes("ready") && visibleWindows().length > before.length, 10000, "the drag source");
    const from = geometry(visibleWindows().find((id) => !before.includes(id)));
    const start = { x: from.x + 80, y: from.y + 80 };
    const target = { x: main.x + Math.round(main.width / 2), y: main.y + Math.round(main.height / 2) };
    pointer("mousemove", "--sync", String(start.x), String(start.y));
    await sleep(200);
    pointer("mousedown", "1");
    // Past the drag threshold first, then across to the window in small steps.
    for (let i = 1; i <= 30; i++) {
      pointer("mousemove", String(Math.round(start.x + ((target.x - start.x) * i) / 30)),
        String(Math.round(start.y + ((target.y - start.y) * i) / 30)));
      await sleep(30);
    }
    await hover(target.x, target.y);
    await whileOver({ main, target });
    pointer("mouseup", "1");
    await app.waitFor(() => said.includes("drag-end"), 5000, "the end of the drag");
  } finally {
    source.kill();
  }
}

before(async () => {
  const root = tempDir("sonavel-e2e-drop-");
  music = join(root, "Dropped Music");
  makeTone(join(music, "a.flac"), { seconds: 1, tags: { title: "Dropped A", artist: "Drop Test" } });
  makeTone(join(music, "b.ogg"), { seconds: 1, frequency: 550, tags: { title: "Dropped B", artist: "Drop Test" } });
  loose = makeTone(join(root, "loose.mp3"), { seconds: 1 });
  app = await launch({ setup: withConfig('language = "en"', 'default_view = "Library"') });
  const shown = await app.invoke("plugin:app-menu|show_window", {});
  assert.ok(shown.ok, JSON.stringify(shown));
  await app.waitFor(() => app.driver.executeScript("return document.querySelector('main') !== null"), 20000, "the page");
});

after(async () => {
  await app?.stop();
});

test("a folder dropped from another program is added and scanned; a dropped file is reported", async () => {
  await dragOnto([music, loose], async ({ main, target }) => {
    // The overlay shows while the drag is over the window, hides when it leaves,
    // and shows again when it comes back.
    await app.waitFor(overlayShown, 5000, "the drop overlay");
    await hover(main.x + main.width + 40, target.y, 2);
    await app.waitFor(async () => !(await overlayShown()), 5000, "the overlay to hide");
    await hover(target.x, target.y);
    await app.waitFor(overlayShown, 5000, "the drop overlay again");
  });

  const folders = await app.waitFor(async () => {
    const config = await app.invoke("plugin:config|get_config", {});
    return config.ok && config.value.library_folders.length > 0 && config.value.library_folders;
  }, 20000, "the dropped folder in library_folders");
  assert.deepEqual(folders, [music]);

  const titles = await app.waitFor(async () => {
    const tracks = await app.invoke("plugin:database|get_all_tracks", {});
    return tracks.ok && tracks.value.length === 2 && tracks.value.map((t) => t.title).sort();
  }, 20000, "the dropped folder's tracks");
  assert.deepEqual(titles, ["Dropped A", "Dropped B"]);

  const [origin, text] = await app.driver.executeScript("return [location.origin, document.body.textContent]");
  assert.equal(origin, "app://localhost", "the drop replaced the page");
  assert.match(text, /1 invalid item ignored/);
  assert.match(text, /1 folder added to the library/);
  assert.equal(await overlayShown(), false);
});

test("the error view keeps the page through a drop and reloads to the start view", async () => {
  await app.driver.executeScript("location.hash = '#/tracks/no-such-track'");
  const errorText = "Something wrong happened: Track not found";
  await app.waitFor(async () => (await app.driver.executeScript("return document.body.textContent")).includes(errorText),
    10000, "the error view");

  // With the layout gone the page blocks nothing itself: the shell still keeps the
  // file from replacing the page, and nothing is added.
  await dragOnto([loose]);
  await sleep(500);
  const [origin, text] = await app.driver.executeScript("return [location.origin, document.body.textContent]");
  assert.equal(origin, "app://localhost");
  assert.ok(text.includes(errorText));

  await app.driver.findElement(By.xpath("//button[normalize-space()='reloading the app']")).click();
  await app.waitFor(async () => (await app.driver.executeScript("return location.hash")) === "#/library", 15000,
    "the start view after the reload");
  const config = await app.invoke("plugin:config|get_config", {});
  assert.deepEqual(config.value.library_folders, [music]);
});
