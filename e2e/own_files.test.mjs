// The program's own files (config.toml, the window state, the log) go only into regular
// files. A link at their names may lead into the user's dotfiles, and then the link
// stays and its target gets the new text; a link to a device, a FIFO or a folder leaves
// that node as it is: set_config answers an error naming the file and what it leads
// to, and the window state's save at exit and the log each say so in one line.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { lstatSync, mkdirSync, readFileSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";

const homes = [];
after(() => homes.forEach((h) => rmSync(h, { recursive: true, force: true })));

const asRoot = process.getuid() === 0;

// The program's three files, by where they live in the configuration folder.
const FILES = {
  config: "sonavel/config.toml",
  state: "org.sonavel.Sonavel/.window-state.json",
  log: "sonavel/sonavel.log",
};

// Kind, node and device numbers: the same node afterwards, untouched.
function nodeOf(path) {
  const st = lstatSync(path);
  return { mode: st.mode, ino: st.ino, rdev: st.rdev };
}

function count(text, part) {
  return text.split(part).length - 1;
}

// Makes a home whose three files are links to `targets` ({ config, state, log }: a
// node kind), the nodes in the home's own "nodes" folder.
function homeWithLinks(targets) {
  const home = tempDir();
  homes.push(home);
  const nodes = join(home, "nodes");
  mkdirSync(nodes);
  const made = {};
  for (const [file, kind] of Object.entries(targets)) {
    const node = join(nodes, `${file}-${kind}`);
    if (kind === "device") execFileSync("mknod", [node, "c", "1", "3"]); // the null device's numbers
    if (kind === "fifo") execFileSync("mkfifo", [node]);
    if (kind === "folder") mkdirSync(node);
    const link = join(home, FILES[file]);
    mkdirSync(join(link, ".."), { recursive: true });
    symlinkSync(node, link);
    made[file] = { link, node, before: nodeOf(node) };
  }
  return { home, made };
}

const NOUN = { device: "device", fifo: "FIFO", folder: "folder" };
const because = (kind) => `it is a link to a ${NOUN[kind]}, not to a regular file; the ${NOUN[kind]} is left as it is`;

// Each kind once behind each of the three files.
const rows = [
  { config: "device", state: "fifo", log: "folder" },
  { config: "fifo", state: "folder", log: "device" },
  { config: "folder", state: "device", log: "fifo" },
];

for (const row of rows) {
  test(`links to nodes that are no regular files are left as they are: ${JSON.stringify(row)}`, { skip: !asRoot && "mknod needs root" }, async () => {
    const { home, made } = homeWithLinks(row);
    const app = await launch({ home });
    let output;
    try {
      const current = await app.invoke("plugin:config|get_config", {});
      assert.equal(current.ok, true, JSON.stringify(current));
      const saved = await app.invoke("plugin:config|set_config", { config: { ...current.value, language: "en" } });
      assert.deepEqual(saved, {
        ok: false,
        error: `cannot write ${JSON.stringify(made.config.link)}: ${because(row.config)}`,
        isError: false,
      });
      assert.deepEqual(nodeOf(made.config.node), made.config.before);
    } finally {
      await app.stop();
    }
    const stateLine = `cannot write ${JSON.stringify(made.state.link)}: ${because(row.state)}`;
    await app.waitFor(() => app.output().includes(stateLine), 20000, "the window state's line");
    output = app.output();
    assert.equal(count(output, stateLine), 1, output);
    const logLine = `The log file ${JSON.stringify(made.log.link)} is not written: ${because(row.log)}`;
    assert.equal(count(output, logLine), 1, output);
    for (const file of Object.keys(FILES)) {
      assert.deepEqual(nodeOf(made[file].node), made[file].before, `${file}'s node`);
      assert.equal(readlinkSync(made[file].link), made[file].node, `${file}'s link`);
    }
  });
}

test("links into a dotfiles folder keep working: the links stay, their targets get the new text", async () => {
  const home = tempDir();
  homes.push(home);
  const dotfiles = join(home, "dotfiles");
  mkdirSync(dotfiles);
  writeFileSync(join(dotfiles, "config.toml"), 'language = "fr"\n');
  writeFileSync(join(dotfiles, "sonavel.log"), "");
  // The window state's target does not exist yet: the save at exit makes it.
  for (const relative of Object.values(FILES)) {
    mkdirSync(join(home, relative, ".."), { recursive: true });
    symlinkSync(join(dotfiles, relative.split("/").pop()), join(home, relative));
  }
  const app = await launch({ home });
  try {
    const current = await app.invoke("plugin:config|get_config", {});
    assert.equal(current.value.language, "fr", "read through the link");
    const saved = await app.invoke("plugin:config|set_config", { config: { ...current.value, language: "en" } });
    assert.deepEqual(saved, { ok: true, value: null });
    assert.match(readFileSync(join(dotfiles, "config.toml"), "utf8"), /^language = "en"\n/);
  } finally {
    await app.stop();
  }
  await app.waitFor(() => {
    try {
      const states = JSON.parse(readFileSync(join(dotfiles, ".window-state.json"), "utf8"));
      return typeof states === "object" && states !== null;
    } catch {
      return false;
    }
  }, 20000, "the window state in the dotfiles folder");
  for (const relative of Object.values(FILES)) {
    assert.ok(lstatSync(join(home, relative)).isSymbolicLink(), `${relative} stays a link`);
  }
  assert.match(readFileSync(join(dotfiles, "sonavel.log"), "utf8"), /Config updated/);
  assert.doesNotMatch(app.output(), /cannot write|is not written/);
});
