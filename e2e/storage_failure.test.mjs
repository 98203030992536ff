// A library database that cannot be opened: the program shows its error dialog,
// whose focused default is "Exit"; "Reset settings" keeps the old folder aside.
// A storage folder that cannot be written at start, or that another user could
// change (judged where a link at its name leads), gets a message of its own before
// the program ends, and so does a library file that is no regular file. The dialogs are
// answered with real key presses (xdotool).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, chownSync, copyFileSync, existsSync, lstatSync, readFileSync, readdirSync, readlinkSync, rmSync, mkdirSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binaryPath, launch, tempDir } from "./harness.js";
import { sleep } from "./helpers/index.mjs";
import { nativeDialog, nativeDialogs, poll, pressKeys, startProgram } from "./helpers/processes.mjs";

const homes = [];
after(() => homes.forEach((h) => rmSync(h, { recursive: true, force: true })));

const CONFIG = 'language = "en"\naudio_volume = 0.25\n';
const BROKEN_DB = "this is not a database, only text that someone left here.".repeat(4);

/** Starts the program on a storage folder whose database is not a database. */
async function startOnBrokenLibrary() {
  const { home, storage } = homeWithStorage();
  writeFileSync(join(storage, "config.toml"), CONFIG);
  writeFileSync(join(storage, "sonavel.db"), BROKEN_DB);
  return { home, ...(await startProgram(home)) };
}

/** A new XDG_CONFIG_HOME holding an empty storage folder: { home, storage }. */
function homeWithStorage() {
  const home = tempDir("sonavel-e2e-storage-");
  homes.push(home);
  const storage = join(home, "sonavel");
  mkdirSync(storage);
  return { home, storage };
}

/** Runs the program where `home` is XDG_CONFIG_HOME, as a user whom permissions bind. */
function startAsUser(home) {
  let command = binaryPath();
  let args = [];
  const env = { ...process.env, XDG_CONFIG_HOME: home, NO_AT_BRIDGE: "1" };
  if (process.getuid() === 0) {
    // Root writes anywhere: the program runs as "nobody", with a copy of the X
    // server's cookie it may read.
    const cookie = join(home, ".Xauthority");
    copyFileSync(process.env.XAUTHORITY, cookie);
    for (const path of [home, cookie]) chownSync(path, 65534, 65534);
    env.XAUTHORITY = cookie;
    env.HOME = home;
    command = "setpriv";
    args = ["--reuid=65534", "--regid=65534", "--clear-groups", "--", binaryPath()];
  }
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((done) => child.on("exit", (code) => done(code)));
  return { home, child, exited, output: () => output };
}

async function answer(run, keys) {
  const dialog = await nativeDialog(run.child.pid, 30000, "the error dialog").catch((e) => {
    throw new Error(`${e.message}\n${run.output()}`);
  });
  await pressKeys(dialog, ...keys);
  const code = await Promise.race([run.exited, sleep(20000).then(() => "still running")]);
  if (code === "still running") run.child.kill("SIGKILL");
  return code;
}

test("Return on the error dialog exits and leaves every file in place", async () => {
  const run = await startOnBrokenLibrary();
  const code = await answer(run, ["Return"]);
  assert.equal(code, 1, run.output());
  assert.match(run.output(), /Something went terribly wrong: Database\(/);
  assert.equal(readFileSync(join(run.home, "sonavel", "config.toml"), "utf8").includes("audio_volume = 0.25"), true);
  assert.equal(readFileSync(join(run.home, "sonavel", "sonavel.db"), "utf8"), BROKEN_DB);
  assert.ok(!readdirSync(run.home).some((n) => n.startsWith("sonavel.broken-")));
});

test("Reset settings moves the folder aside whole and says where", async () => {
  const run = await startOnBrokenLibrary();
  const code = await answer(run, ["shift+Tab", "Return"]);
  assert.equal(code, 1, run.output());
  const aside = readdirSync(run.home).filter((n) => n.startsWith("sonavel.broken-"));
  assert.equal(aside.length, 1, readdirSync(run.home).join(", "));
  const kept = join(run.home, aside[0]);
  assert.equal(readFileSync(join(kept, "sonavel.db"), "utf8"), BROKEN_DB);
  assert.ok(readFileSync(join(kept, "config.toml"), "utf8").includes("audio_volume = 0.25"));
  assert.ok(readFileSync(join(kept, "sonavel.log"), "utf8").includes("Something went terribly wrong"));
  assert.ok(run.output().includes(`was kept as ${kept}`), run.output());
});

/** Waits for the storage message of `run`, answers it with Return; resolves to the exit status. */
async function storageMessage(run) {
  try {
    const dialog = await poll(() => {
      if (run.child.exitCode !== null) {
        throw new Error(`the program exited with ${run.child.exitCode} and showed no message\n${run.output()}`);
      }
      return nativeDialogs(run.child.pid)[0];
    }, 30000, "the storage message", 200);
    assert.equal(execFileSync("xdotool", ["getwindowname", dialog], { encoding: "utf8" }).trim(), "Sonavel");
    await pressKeys(dialog, "Return");
    return await Promise.race([run.exited, sleep(20000).then(() => "still running")]);
  } finally {
    // A program that went on regardless must not stay for the next test.
    if (run.child.exitCode === null) run.child.kill("SIGKILL");
  }
}

test("a storage folder that cannot be written at start: a message says so, Return exits", async () => {
  const { home, storage } = homeWithStorage();
  if (process.getuid() === 0) chownSync(storage, 65534, 65534);
  chmodSync(storage, 0o500);
  const run = startAsUser(home);
  const code = await storageMessage(run);
  chmodSync(storage, 0o700);
  assert.equal(code, 1, run.output());
  assert.match(run.output(), /Failed to write the configuration file: Permission denied \(os error 13\)/);
  assert.deepEqual(readdirSync(storage), []);
});

// Its settings, library and log would be another user's to read and forge: the
// program says why and uses nothing there.
for (const { name, prepare, reason, skip } of [
  {
    name: "a storage folder of another user",
    prepare: (storage) => chownSync(storage, 65534, 65534),
    reason: /the folder belongs to another user \(uid 65534\)/,
    skip: process.getuid() !== 0 && "only root can give a folder away",
  },
  {
    name: "a storage folder every user may write to",
    prepare: (storage) => chmodSync(storage, 0o777),
    reason: /every user may write to the folder \(mode 0777\)/,
  },
]) {
  test(`${name}: a message says why, Return exits, nothing is written there`, { skip }, async () => {
    const { home, storage } = homeWithStorage();
    writeFileSync(join(storage, "config.toml"), CONFIG);
    prepare(storage);
    const run = await startProgram(home);
    const code = await storageMessage(run);
    assert.equal(code, 1, run.output());
    assert.match(run.output(), new RegExp(`The settings folder cannot be used: ${reason.source}`));
    assert.deepEqual(readdirSync(storage), ["config.toml"]);
    assert.equal(readFileSync(join(storage, "config.toml"), "utf8"), CONFIG);
  });
}

// Judged where the program would write: the folder a link at the name leads to, and
// the folder that holds that one; a group bit only for the user's own private group.
const asRoot = process.getuid() === 0;
for (const { name, prepare, reason, skip } of [
  {
    name: "a link into a folder every user may write to",
    prepare: (storage, home) => {
      const shared = join(home, "shared");
      mkdirSync(join(shared, "sonavel"), { recursive: true });
      chmodSync(shared, 0o777);
      rmSync(storage, { recursive: true });
      symlinkSync(join(shared, "sonavel"), storage);
      return join(shared, "sonavel");
    },
    reason: (home) => `every user may write to ${join(home, "shared")} (mode 0777)`,
  },
  {
    name: "a folder with a group bit for a group of other users",
    prepare: (storage) => {
      chownSync(storage, 0, 100); // the "users" group, not root's own
      chmodSync(storage, 0o770);
      return storage;
    },
    reason: () => "the group users (gid 100) may write to the folder (mode 0770), and it is not the user's own private group",
    skip: !asRoot && "only root can give a folder to another group",
  },
]) {
  test(`${name}: a message says why, Return exits, nothing is written there`, { skip }, async () => {
    const { home, storage } = homeWithStorage();
    const real = prepare(storage, home);
    const run = await startProgram(home);
    const code = await storageMessage(run);
    assert.equal(code, 1, run.output());
    assert.ok(run.output().includes(`The settings folder cannot be used: ${reason(home)}\n`), run.output());
    assert.deepEqual(readdirSync(real), []);
  });
}

test("a storage folder that is a link to a folder of the user's own is used through the link", async () => {
  const { home, storage } = homeWithStorage();
  const dotfiles = join(home, "dotfiles", "sonavel");
  mkdirSync(dotfiles, { recursive: true });
  rmSync(storage, { recursive: true });
  symlinkSync(dotfiles, storage);
  writeFileSync(join(dotfiles, "config.toml"), CONFIG);
  const app = await launch({ home });
  try {
    const config = await app.invoke("plugin:config|get_config", {});
    assert.equal(config.value.audio_volume, 0.25, JSON.stringify(config));
    const tracks = await app.invoke("plugin:database|get_all_tracks", {});
    assert.equal(tracks.ok, true, JSON.stringify(tracks));
    assert.ok(lstatSync(storage).isSymbolicLink());
    assert.ok(existsSync(join(dotfiles, "sonavel.db")));
  } finally {
    await app.stop();
  }
});

// The library, or its journal, as a link to a node that is no regular file (or such a
// node itself): SQLite would open it and keep its journal beside it. The storage
// message names it; the node is left as it is.
const NOUN = { device: "device", fifo: "FIFO", folder: "folder" };
for (const { at, kind, link } of [
  { at: "sonavel.db", kind: "device", link: true },
  { at: "sonavel.db", kind: "fifo", link: true },
  { at: "sonavel.db", kind: "folder", link: true },
  { at: "sonavel.db", kind: "fifo", link: false },
  { at: "sonavel.db-wal", kind: "fifo", link: true },
  { at: "sonavel.db-journal", kind: "device", link: true },
]) {
  const name = `${link ? "a link at" : "a node at"} ${at} to a ${NOUN[kind]}`;
  test(`${name}: the storage message names it, Return exits, the node is left as it is`, { skip: kind === "device" && !asRoot && "mknod needs root" }, async () => {
    const { home, storage } = homeWithStorage();
    writeFileSync(join(storage, "config.toml"), CONFIG);
    const nodes = join(home, "nodes");
    mkdirSync(nodes);
    const node = link ? join(nodes, kind) : join(storage, at);
    if (kind === "device") execFileSync("mknod", [node, "c", "1", "3"]); // the test's own, with the null device's numbers
    if (kind === "fifo") execFileSync("mkfifo", [node]);
    if (kind === "folder") mkdirSync(node);
    if (link) symlinkSync(node, join(storage, at));
    const before = lstatSync(node);
    const run = await startProgram(home);
    const code = await storageMessage(run);
    assert.equal(code, 1, run.output());
    const via = link
      ? `it is a link to a ${NOUN[kind]}, not to a regular file; the ${NOUN[kind]} is left as it is`
      : `it is a ${NOUN[kind]}, not a regular file, and is left as it is`;
    assert.ok(run.output().includes(`cannot write ${JSON.stringify(join(storage, at))}: ${via}`), run.output());
    const after = lstatSync(node);
    for (const key of ["mode", "ino", "rdev", "size"]) assert.equal(after[key], before[key], key);
    assert.deepEqual(readdirSync(nodes), link ? [kind] : []);
    assert.ok(!readdirSync(storage).some((n) => n.startsWith("sonavel.db") && n !== at), readdirSync(storage).join(", "));
    if (link) assert.equal(readlinkSync(join(storage, at)), node);
  });
}

test("a storage folder of the user's own with a group bit (user-private groups) is used", async () => {
  const { home, storage } = homeWithStorage();
  chmodSync(storage, 0o770);
  const app = await launch({ home });
  try {
    const config = await app.invoke("plugin:config|get_config", {});
    assert.equal(config.ok, true, JSON.stringify(config));
    assert.ok(existsSync(join(storage, "config.toml")));
    assert.equal((statSync(storage).mode & 0o7777).toString(8), "770");
  } finally {
    await app.stop();
  }
});
