// What the program creates for itself (the storage folder, the library and SQLite's
// files beside it, the log, config.toml, the window state) is private to the user
// under the usual umask 022; folders and files that exist keep their modes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir, waitForFile } from "./harness.js";

process.umask(0o022);
const homes = [];
after(() => homes.forEach((h) => rmSync(h, { recursive: true, force: true })));

const modeOf = (path) => (statSync(path).mode & 0o7777).toString(8);

function modes(folder, names) {
  return Object.fromEntries(names.map((name) => [name, modeOf(join(folder, name))]));
}

test("a first start makes the storage folder and every file in it private", async () => {
  const home = tempDir();
  homes.push(home);
  const storage = join(home, "sonavel");
  const app = await launch({ home });
  try {
    // The library is open once SQLite has made its log and shared memory.
    await app.waitFor(
      () => existsSync(join(storage, "sonavel.db-wal")) && existsSync(join(storage, "sonavel.db-shm")),
      30000,
      "the library to be open",
    );
    const saved = await app.invoke("plugin:config|set_config", { config: { language: "en" } });
    assert.ok(saved.ok, JSON.stringify(saved));
    assert.equal(modeOf(storage), "700");
    assert.deepEqual(modes(storage, ["config.toml", "sonavel.db", "sonavel.db-wal", "sonavel.db-shm", "sonavel.log"]), {
      "config.toml": "600",
      "sonavel.db": "600",
      "sonavel.db-wal": "600",
      "sonavel.db-shm": "600",
      "sonavel.log": "600",
    });
  } finally {
    await app.stop();
  }
  const stateFolder = join(home, "org.sonavel.Sonavel");
  await waitForFile(join(stateFolder, ".window-state.json"));
  assert.equal(modeOf(stateFolder), "700");
  assert.equal(modeOf(join(stateFolder, ".window-state.json")), "600");
});

test("folders and files that exist keep their modes", async () => {
  const home = tempDir();
  homes.push(home);
  const storage = join(home, "sonavel");
  mkdirSync(storage);
  chmodSync(storage, 0o755);
  writeFileSync(join(storage, "config.toml"), 'language = "en"\n');
  chmodSync(join(storage, "config.toml"), 0o644);
  writeFileSync(join(storage, "sonavel.log"), "");
  chmodSync(join(storage, "sonavel.log"), 0o640);
  const app = await launch({ home });
  try {
    await app.waitFor(() => existsSync(join(storage, "sonavel.db-wal")), 30000, "the library to be open");
    const saved = await app.invoke("plugin:config|set_config", { config: { language: "de" } });
    assert.ok(saved.ok, JSON.stringify(saved));
    assert.equal(modeOf(storage), "755");
    assert.deepEqual(modes(storage, ["config.toml", "sonavel.log", "sonavel.db"]), {
      "config.toml": "644",
      "sonavel.log": "640",
      "sonavel.db": "600",
    });
  } finally {
    await app.stop();
  }
});
