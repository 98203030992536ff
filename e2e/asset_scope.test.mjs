// The page's asset protocol and the program's own files: with the configuration folder
// inside a library folder, the page can load the library's pictures but nothing of the
// storage folder (database, configuration, log), by no path, link or detour.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { withConfig } from "./helpers/index.mjs";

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
