// The page's asset protocol and the program's own files: with the configuration folder
// inside a library folder, the page can load the library's pictures but nothing of the
// storage folder (database, configuration, log), by no path, link or detour; and a
// FIFO swapped in for a picture after its check neither holds up the window nor is
// read.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { closeSync, constants, mkdirSync, openSync, rmSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { sleep, withConfig } from "./helpers/index.mjs";

const library = tempDir("sonavel-e2e-asset-scope-");
const settings = join(library, "settings");
const storage = join(settings, "sonavel");
let app;

before(async () => {
  mkdirSync(join(library, "Album"), { recursive: true });
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8",
    "-frames:v", "1", join(library, "Album", "cover.jpg")]);
  app = await launch({
    home: settings,
    setup: withConfig('language = "en"', `library_folders = [${JSON.stringify(library)}]`),
  });
  await app.waitFor(async () => (await app.invoke("plugin:database|get_all_playlists", {})).ok, 20000, "the library");
  symlinkSync(storage, join(library, "Album", "linked-settings"));
  symlinkSync(join(storage, "sonavel.db"), join(library, "Album", "db.jpg"));
});

after(async () => {
  await app?.stop();
  rmSync(library, { recursive: true, force: true });
});

/** What the page gets when it fetches `path` through the asset protocol. */
function fetchAsset(path) {
  return app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch("asset://localhost/" + encodeURIComponent(arguments[0])).then(
      (r) => done(r.ok ? "loaded" : "status " + r.status), () => done("refused"));`, path);
}

test("the library's files load, the storage folder's never do", async () => {
  assert.equal(await fetchAsset(join(library, "Album", "cover.jpg")), "loaded");
  for (const path of [
    join(storage, "sonavel.db"),
    join(storage, "sonavel.log"),
    join(storage, "config.toml"),
    `${library}/Album/../settings/./sonavel/sonavel.db`,  // (path.join would tidy this up)
    join(library, "Album", "linked-settings", "sonavel.log"),
    join(library, "Album", "db.jpg"),
  ]) {
    assert.equal(await fetchAsset(path), "refused", path);
  }
  await app.waitFor(() => /asset protocol access denied to .*db\.jpg/.test(app.output()), 5000,
    'the log line "asset protocol access denied to …db.jpg"');
});

// Exchanges two names in a loop as fast as it can (renameat2 with RENAME_EXCHANGE),
// the way another user who may write into a shared library folder could.
const SWAPPER = `
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = (p.encode() for p in sys.argv[1:3])
print("swapping", flush=True)
while True:
    if libc.renameat2(-100, a, -100, b, 2) != 0:
        sys.exit("renameat2: errno %d" % ctypes.get_errno())
`;

test("a FIFO swapped in for a picture gives an error at once, and the window goes on answering", async (t) => {
  const folder = join(library, "Swapped");
  mkdirSync(folder);
  const cover = join(folder, "cover.jpg");
  const fifo = join(folder, "other.jpg");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=8x8",
    "-frames:v", "1", cover]);
  execFileSync("mkfifo", [fifo]);
  const swapper = spawn("python3", ["-c", SWAPPER, cover, fifo], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    swapper.stdout.once("data", resolve);
    swapper.once("exit", (code) => reject(new Error(`the swapper ended (${code})`)));
  });
  // The page asks for the picture again and again, each answer awaited for a second
  // at most; a held-up window never answers the script at all.
  const asks = app.driver.executeAsyncScript(`
    const [url, done] = [arguments[0], arguments[arguments.length - 1]];
    const counts = { loaded: 0, refused: 0, late: 0 };
    (async () => {
      const end = Date.now() + 15000;
      while (Date.now() < end && counts.late === 0) {
        const answer = await Promise.race([
          fetch(url).then((r) => (r.ok ? r.blob().then(() => "loaded") : "refused"), () => "refused"),
          new Promise((resolve) => setTimeout(resolve, 1000, "late")),
        ]);
        counts[answer]++;
      }
      done(counts);
    })();`, `asset://localhost/${encodeURIComponent(cover)}`);
  let counts;
  try {
    counts = await Promise.race([asks, sleep(60000).then(() => null)]);
  } finally {
    swapper.kill("SIGKILL");
    // A window held up in the FIFO's open is let go by a writer.
    for (const path of [cover, fifo]) {
      try {
        closeSync(openSync(path, constants.O_WRONLY | constants.O_NONBLOCK));
      } catch {
        // no reader waiting there, or not the FIFO
      }
    }
  }
  assert.ok(counts, "the window stopped answering while the names were swapped");
  t.diagnostic(`answers while swapped: ${JSON.stringify(counts)}`);
  assert.equal(counts.late, 0, JSON.stringify(counts));
  // Both kinds of node were met: the swap was seen.
  assert.ok(counts.loaded > 0 && counts.refused > 0, JSON.stringify(counts));
  const playlists = await app.invoke("plugin:database|get_all_playlists", {});
  assert.equal(playlists.ok, true, JSON.stringify(playlists));
});
