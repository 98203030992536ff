// The harness itself: a program that cannot start fails its launch within the
// session bound, with the program's own output in the error, instead of
// leaving the test waiting for its time limit; a start that fails once is
// printed, reason and output, even when the next succeeds; a stop ends what it started
// without waiting longer than the exit takes, and leaves no timer behind.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { SESSION_START_MS, launch, startDriver, tempDir } from "./harness.js";

/** Pids of the processes started with XDG_CONFIG_HOME=`home`. */
function processesOf(home) {
  const marker = `XDG_CONFIG_HOME=${home}\0`;
  return readdirSync("/proc").filter((pid) => {
    try {
      return /^\d+$/.test(pid) && Number(pid) !== process.pid && readFileSync(`/proc/${pid}/environ`, "latin1").includes(marker);
    } catch {
      return false;
    }
  });
}

const timers = () => process.getActiveResourcesInfo().filter((kind) => kind === "Timeout").length;

for (const [what, body] of [
  ["exits at once", "echo 'early exit: no display for me'\nexit 3\n"],
  ["exits after half a second", "sleep 0.5\necho 'early exit: no display for me'\nexit 3\n"],
]) {
  test(`a program that ${what} fails its launch within the bound, its output in the error`, { timeout: 3 * SESSION_START_MS }, async () => {
    const folder = tempDir("sonavel-e2e-harness-");
    const real = process.env.SONAVEL_BIN;
    try {
      const program = join(folder, "program.sh");
      writeFileSync(program, `#!/bin/sh\n${body}`);
      chmodSync(program, 0o755);
      process.env.SONAVEL_BIN = program;
      const home = join(folder, "home");
      const started = Date.now();
      const error = await launch({ home }).then(
        (app) => app.stop().then(() => assert.fail("the launch succeeded")),
        (e) => e,
      );
      const took = Date.now() - started;
      assert.match(error.message, /early exit: no display for me/);
      assert.match(error.message, /start 2:/, "tried once more");
      assert.ok(took < SESSION_START_MS, `the launch failed after ${took} ms`);
      assert.deepEqual(processesOf(home), [], "nothing of the launch is left running");
    } finally {
      if (real === undefined) delete process.env.SONAVEL_BIN;
      else process.env.SONAVEL_BIN = real;
      rmSync(folder, { recursive: true, force: true });
    }
  });
}

test("a start that fails once and then succeeds prints the first failure, its reason and output", { timeout: 3 * SESSION_START_MS }, async () => {
  const real = process.env.SONAVEL_BIN;
  assert.ok(real, "SONAVEL_BIN names the built program");
  const folder = tempDir("sonavel-e2e-harness-");
  const write = process.stderr.write;
  let printed = "";
  let app;
  try {
    // Fails its first start, then is the real program.
    const program = join(folder, "program.sh");
    const once = join(folder, "failed-once");
    writeFileSync(
      program,
      `#!/bin/sh\nif [ ! -e '${once}' ]; then : > '${once}'; echo 'first start: no display for me'; exit 3; fi\nexec '${real}' "$@"\n`,
    );
    chmodSync(program, 0o755);
    process.env.SONAVEL_BIN = program;
    process.stderr.write = (chunk, ...rest) => {
      printed += chunk;
      return write.call(process.stderr, chunk, ...rest);
    };
    app = await launch();
    process.stderr.write = write;
    assert.match(await app.driver.getCurrentUrl(), /^app:\/\/localhost\//);
    assert.match(printed, /start 1 of 2 failed/);
    assert.match(printed, /start 1: the program .*(exited|never started)/, "its reason");
    assert.match(printed, /first start: no display for me/, "the program's output");
    assert.doesNotMatch(printed, /start 2/, "the second start succeeded");
  } finally {
    process.stderr.write = write;
    await app?.stop();
    process.env.SONAVEL_BIN = real;
    rmSync(folder, { recursive: true, force: true });
  }
});

test("the driver's stop returns as soon as SIGTERM has ended it", async () => {
  let output = "";
  const driver = startDriver(process.env, (d) => (output += d));
  await driver.port(Date.now() + 30000);
  const started = Date.now();
  await driver.stop();
  const took = Date.now() - started;
  assert.equal(driver.running(), false);
  assert.equal(driver.child.signalCode, "SIGTERM", output);
  assert.ok(took < 2000, `the stop took ${took} ms`);
});

test("a launch of the program and its stop leave no process and no timer behind", async () => {
  const before = timers();
  const app = await launch();
  assert.match(await app.driver.getCurrentUrl(), /^app:\/\/localhost\//);
  await app.stop();
  assert.deepEqual(processesOf(app.configHome), []);
  assert.equal(timers(), before, `timers left: ${process.getActiveResourcesInfo().join(", ")}`);
});
