// Window "main" keeps its size and position across runs in .window-state.json.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { launch, tempDir, waitForFile } from "./harness.js";
import { processesOf } from "./helpers/processes.mjs";

const home = tempDir();
after(() => rmSync(home, { recursive: true, force: true }));

async function shown(app) {
  await app.waitFor(
    () => app.driver.executeScript("return document.visibilityState === 'visible'"),
    10000,
    "the window to be shown",
  );
}

test("the window state is written on exit and restored at the next start", async () => {
  const stateFile = join(home, "org.sonavel.Sonavel", ".window-state.json");
  const first = await launch({ home });
  try {
    await shown(first);
    await first.driver.manage().window().setRect({ x: 120, y: 90, width: 1100, height: 720 });
    await first.waitFor(async () => {
      const r = await first.driver.manage().window().getRect();
      return r.width === 1100 && r.height === 720;
    }, 5000, "the new size");
  } finally {
    await first.stop();
  }
  await waitForFile(stateFile);
  const saved = JSON.parse(readFileSync(stateFile, "utf8"));
  assert.deepEqual(Object.keys(saved.main), [
    "width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen",
  ]);
  assert.equal(saved.main.width, 1100);
  assert.equal(saved.main.height, 720);
  assert.equal(saved.main.maximized, false);

  const second = await launch({ home });
  try {
    await shown(second);
    const rect = await second.driver.manage().window().getRect();
    assert.equal(rect.width, 1100);
    assert.equal(rect.height, 720);
    assert.equal(rect.x, saved.main.x);
    assert.equal(rect.y, saved.main.y);
  } finally {
    await second.stop();
  }
});

test("a saved size far beyond the screen is fitted to it and the window still starts", async () => {
  const hugeHome = tempDir();
  try {
    mkdirSync(join(hugeHome, "org.sonavel.Sonavel"), { recursive: true });
    writeFileSync(join(hugeHome, "org.sonavel.Sonavel", ".window-state.json"), JSON.stringify({
      main: { width: 1000000000, height: 1000000000, x: 0, y: 0, prev_x: 0, prev_y: 0,
        maximized: false, visible: true, decorated: true, fullscreen: false },
    }));
    const app = await launch({ home: hugeHome });
    try {
      await shown(app);
      const rect = await app.driver.manage().window().getRect();
      // The test's X server is 1920x1080; the window's minimum is 900x550.
      assert.ok(rect.width >= 900 && rect.width <= 1920, JSON.stringify(rect));
      assert.ok(rect.height >= 550 && rect.height <= 1080, JSON.stringify(rect));
      const answer = await app.invoke("plugin:config|get_config", {});
      assert.equal(answer.ok, true, JSON.stringify(answer));
    } finally {
      await app.stop();
    }
  } finally {
    rmSync(hugeHome, { recursive: true, force: true });
  }
});

// A FIFO in place of the window state or of the log (a user's experiment, a tool's
// leftover) holds up nothing: the window starts with its default size, the window
// state's FIFO is named in the log, and the program exits without waiting on either
// and without replacing either.
test("FIFOs in place of the window state and of the log hold up neither the start nor the exit", async () => {
  const fifoHome = tempDir();
  try {
    const state = join(fifoHome, "org.sonavel.Sonavel", ".window-state.json");
    const log = join(fifoHome, "sonavel", "sonavel.log");
    for (const fifo of [state, log]) {
      mkdirSync(dirname(fifo), { recursive: true });
      execFileSync("mkfifo", [fifo]);
    }
    // Bounded: a start that waits on a FIFO would otherwise wait for the test's time limit.
    const app = await Promise.race([
      launch({ home: fifoHome }),
      new Promise((_, reject) => setTimeout(() => reject(new Error("the program did not start within 60 s")), 60000).unref()),
    ]).catch((error) => {
      for (const pid of processesOf(fifoHome, "")) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // gone meanwhile
        }
      }
      throw error;
    });
    try {
      await shown(app);
      const output = app.output();
      assert.match(output, /\.window-state\.json" is not used \(a FIFO\): the windows keep their default size and place/);
    } finally {
      await app.stop();
    }
    // Both FIFOs are left as they are: the exit's save says so in one line, as does the log.
    const saved = `cannot write ${JSON.stringify(state)}: it is a FIFO, not a regular file, and is left as it is`;
    await app.waitFor(() => app.output().includes(saved), 20000, "the window state's line");
    assert.equal(app.output().split(saved).length, 2, app.output());
    assert.match(app.output(), /The log file ".*sonavel\.log" is not written: it is a FIFO, not a regular file/);
    assert.ok(statSync(state).isFIFO());
    assert.ok(statSync(log).isFIFO());
  } finally {
    rmSync(fifoHome, { recursive: true, force: true });
  }
});
