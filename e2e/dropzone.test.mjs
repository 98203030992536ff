// Folders dragged from another program onto the window join the library: a small
// GTK drag source offers a folder and a file as a URI list, xdotool carries them
// over the window with the pointer and drops them there.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { pathToFileURL } from "node:url";
import { join } from "node:path";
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

function geometry(id) {
  const shell = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)`, "m").exec(shell)?.[1] ?? 0);
  return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
}

const pointer = (...args) => execFileSync("xdotool", args);

let app;
let source;
let music;
let loose;

before(async () => {
  const root = tempDir("sonavel-e2e-drop-");
  music = join(root, "Dropped Music");
  makeTone(join(music, "a.flac"), { seconds: 1, tags: { title: "Dropped A", artist: "Drop Test" } });
  makeTone(join(music, "b.ogg"), { seconds: 1, frequency: 550, tags: { title: "Dropped B", artist: "Drop Test" } });
  loose = makeTone(join(root, "loose.mp3"), { seconds: 1 });
  app = await launch({ setup: withConfig('language = "en"') });
  const shown = await app.invoke("plugin:app-menu|show_window", {});
  assert.ok(shown.ok, JSON.stringify(shown));
  await app.waitFor(() => app.driver.executeScript("return document.querySelector('main') !== null"), 20000, "the page");
});

after(async () => {
  source?.kill();
  await app?.stop();
});

test("a folder dropped from another program is added and scanned; a dropped file is reported", async () => {
  const before = visibleWindows();
  const mainWindow = before
    .map((id) => ({ id, ...geometry(id) }))
    .sort((a, b) => b.width * b.height - a.width * a.height)[0];
  assert.ok(mainWindow, "window main is not on screen");

  source = spawn("/usr/bin/python3", ["-c", DRAG_SOURCE, pathToFileURL(music).href, pathToFileURL(loose).href], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let sourceOutput = "";
  source.stdout.on("data", (d) => (sourceOutput += d));
  await app.waitFor(() => sourceOutput.includes("ready") && visibleWindows().length > before.length, 10000, "the drag source");
  const sourceWindow = visibleWindows().find((id) => !before.includes(id));
  const from = geometry(sourceWindow);
  const start = { x: from.x + 80, y: from.y + 80 };
  const target = { x: mainWindow.x + Math.round(mainWindow.width / 2), y: mainWindow.y + Math.round(mainWindow.height / 2) };

  pointer("mousemove", "--sync", String(start.x), String(start.y));
  await sleep(200);
  pointer("mousedown", "1");
  // Past the drag threshold first, then across to the window in small steps.
  for (let i = 1; i <= 30; i++) {
    const x = Math.round(start.x + ((target.x - start.x) * i) / 30);
    const y = Math.round(start.y + ((target.y - start.y) * i) / 30);
    pointer("mousemove", String(x), String(y));
    await sleep(30);
  }
  for (let i = 0; i < 5; i++) {
    pointer("mousemove", String(target.x + i), String(target.y));
    await sleep(50);
  }
  // The page shows its overlay while the drag is over the window, and hides it
  // when the drag leaves; coming back shows it again.
  const overlayShown = () =>
    app.driver.executeScript(
      "const t = [...document.querySelectorAll('div')].find((e) => e.textContent === 'Add music to the library');" +
        "return t.parentElement.getAttribute('aria-hidden') === 'false';",
    );
  await app.waitFor(overlayShown, 5000, "the drop overlay");
  for (const x of [mainWindow.x + mainWindow.width + 40, mainWindow.x + mainWindow.width + 50]) {
    pointer("mousemove", String(x), String(target.y));
    await sleep(50);
  }
  await app.waitFor(async () => !(await overlayShown()), 5000, "the overlay to hide");
  for (let i = 0; i < 5; i++) {
    pointer("mousemove", String(target.x + i), String(target.y));
    await sleep(50);
  }
  await app.waitFor(overlayShown, 5000, "the drop overlay again");
  pointer("mouseup", "1");
  await app.waitFor(() => sourceOutput.includes("drag-end"), 5000, "the end of the drag");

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

  const page = await app.driver.executeScript("return [location.origin, document.body.textContent]");
  assert.equal(page[0], "app://localhost", "the drop replaced the page");
  assert.match(page[1], /1 invalid item ignored/);
  assert.match(page[1], /1 folder added to the library/);
});
