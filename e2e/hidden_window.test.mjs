// Window "main" is shown by its page alone: a second launch that arrives before
// the page asked for the window leaves it hidden.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { tempDir } from "./harness.js";
import { sleep, withConfig } from "./helpers/index.mjs";
import { poll, processesOf, startProgram } from "./helpers/processes.mjs";

const home = tempDir("sonavel-e2e-hidden-");
withConfig('language = "en"')(home);
const started = [];
after(() => {
  for (const child of started) if (child.exitCode === null) child.kill("SIGKILL");
  for (const pid of processesOf(home, "WebKit")) {
    try {
      process.kill(pid, "SIGCONT");
      process.kill(pid, "SIGKILL");
    } catch {
      // gone already
    }
  }
  rmSync(home, { recursive: true, force: true });
});

async function start(args = []) {
  const run = await startProgram(home, args);
  started.push(run.child);
  return run;
}

function visibleWindowsOf(pid) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { encoding: "utf8" }).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

const until = poll;

test("a second launch before the page showed the window leaves it hidden", async () => {
  const first = await start();
  // Hold the page's process as soon as it exists, so the page cannot ask for the
  // window while the second launch is handled.
  const [page] = await until(() => {
    const pids = processesOf(home, "WebKitWebProcess");
    return pids.length ? pids : null;
  }, 30000, "the web process");
  process.kill(page, "SIGSTOP");
  await until(() => first.output().includes("Main window built"), 30000, "the window to be built");
  assert.deepEqual(visibleWindowsOf(first.child.pid), [], "the window is hidden until its page asks");

  const second = await start();
  assert.equal(await second.exited, 0, second.output());
  await until(() => first.output().includes("[file_associations] No tracks found in opened files"), 20000, "the hand-over");
  await sleep(1000);
  assert.deepEqual(visibleWindowsOf(first.child.pid), [], "the second launch showed the window");

  // Once its page runs, the page shows the window.
  process.kill(page, "SIGCONT");
  await until(() => visibleWindowsOf(first.child.pid).length > 0, 30000, "the page to show the window");
  first.child.kill("SIGTERM");
});
