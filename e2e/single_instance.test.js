// A second launch hands its command line to the running instance and ends with 0.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, binaryPath } from "./harness.js";

let app;
before(async () => {
  app = await launch();
  await app.waitFor(() => app.driver.executeScript("return document.readyState === 'complete'"), 20000, "page load");
});
after(async () => {
  await app?.stop();
});

function runSecond(args) {
  return new Promise((done, fail) => {
    const child = spawn(binaryPath(), args, {
      env: { ...process.env, XDG_CONFIG_HOME: app.configHome },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      fail(new Error(`second launch did not end within 20 s:\n${output}`));
    }, 20000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      done({ code, output });
    });
  });
}

test("the second launch ends with status 0 and the running page gets its files", async () => {
  await app.driver.executeScript(`
    window.__events = [];
    window.__SONAVEL__.listen("PlaybackStart", (e) => window.__events.push(e));`);
  const notAudio = join(app.configHome, "notes.txt");
  writeFileSync(notAudio, "not audio");
  const second = await runSecond([notAudio]);
  assert.equal(second.code, 0, second.output);
  assert.match(second.output, /^\[init\] Initialization successful$/m);
  const events = await app.waitFor(
    () => app.driver.executeScript("return window.__events.length ? window.__events : null"),
    20000,
    "PlaybackStart",
  );
  assert.deepEqual(events, [{ event: "PlaybackStart", payload: [] }]);
  // The running instance is still there and answering.
  assert.equal((await app.invoke("plugin:config|get_storage_dir", {})).ok, true);
});
