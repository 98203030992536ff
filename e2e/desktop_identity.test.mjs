// The desktop knows the program by its entry org.sonavel.Sonavel.desktop: while a track
// plays, the web view's media session is an MPRIS player on the session bus that calls
// itself "Sonavel" under a bus name that carries the entry's id, and the window's class
// (WM_CLASS) is the entry's id, so docks group it under the entry's icon.
// Run under a private session bus: dbus-run-session -- xvfb-run -a node --test
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, until, withConfig } from "./helpers/index.mjs";
import { processesOf } from "./helpers/processes.mjs";

const files = tempDir("sonavel-e2e-identity-");
let app;

before(async () => {
  makeTone(join(files, "tone.ogg"), { seconds: 30, tags: { title: "Identity Tone", artist: "Nobody" } });
  app = await launch({ setup: withConfig('language = "en"'), args: [join(files, "tone.ogg")] });
});

after(async () => {
  await app?.stop();
  rmSync(files, { recursive: true, force: true });
});

const gdbus = (...args) => execFileSync("gdbus", ["call", "--session", ...args], { encoding: "utf8" }).trim();

function mprisPlayers() {
  const names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.ListNames");
  return [...names.matchAll(/'(org\.mpris\.MediaPlayer2\.[^']+)'/g)].map((m) => m[1]);
}

function property(name, key) {
  // "(<'Sonavel'>,)" -> Sonavel
  const out = gdbus("--dest", name, "--object-path", "/org/mpris/MediaPlayer2",
    "--method", "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2", key);
  const m = out.match(/^\(<'(.*)'>,\)$/);
  return m ? m[1] : out;
}

test("the playing track's MPRIS player is Sonavel's, on a bus name that carries the desktop entry's id", async (t) => {
  await until(app, `!${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`, 30000, "the opened file playing");
  let players = [];
  await app.waitFor(() => (players = mprisPlayers()).length > 0, 20000, "an MPRIS player on the session bus");
  assert.equal(players.length, 1, players.join(", "));
  const [name] = players;
  assert.equal(property(name, "Identity"), "Sonavel");
  // The web view names its player after the application's id (the entry's id), and
  // the program's web process holds that name.
  assert.match(name, /^org\.mpris\.MediaPlayer2\.org\.sonavel\.Sonavel\.(Sandboxed\.)?instance-\d+$/);
  const owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).match(/^\(uint32 (\d+),\)$/)?.[1];
  assert.ok(owner && processesOf(app.configHome, "").includes(Number(owner)), `the owner of ${name} (pid ${owner}) is not this program's`);
  // Not checked: the player's DesktopEntry property. WebKitGTK 2.50 answers an empty
  // one whatever the program sets, so here the bus name is what names the entry.
  const entry = property(name, "DesktopEntry");
  if (entry === "") t.diagnostic("DesktopEntry not checked: this WebKitGTK answers an empty one");
  else assert.equal(entry, "org.sonavel.Sonavel");
});

function windowsWith(option, pattern) {
  try {
    return execFileSync("xdotool", ["search", option, pattern], { encoding: "utf8" }).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

test("the window's class is the desktop entry's id", async () => {
  await app.invoke("plugin:app-menu|show_window", {});
  // WM_CLASS holds the instance name and the class: both are the entry's id.
  await app.waitFor(() => windowsWith("--name", "^Sonavel$").length > 0, 20000, "the window on the X server");
  const titled = windowsWith("--name", "^Sonavel$");
  const byName = windowsWith("--classname", "^org\\.sonavel\\.Sonavel$");
  const byClass = windowsWith("--class", "^org\\.sonavel\\.Sonavel$");
  assert.ok(titled.some((id) => byName.includes(id)), `instance name: ${byName} of ${titled}`);
  assert.ok(titled.some((id) => byClass.includes(id)), `class: ${byClass} of ${titled}`);
});
