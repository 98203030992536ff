// The harness itself: a program that cannot start fails its launch within the
// session bound, with the program's own output in the error, instead of
// leaving the test waiting for its time limit; a start that fails once is
// printed, reason and output, even when the next succeeds; a stop ends what it started
// without waiting longer than the exit takes, and leaves no timer behind. A
// bounded wait leaves out the time the test itself stood still; the database
// helper waits for a write the program holds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { SESSION_START_MS, launch, startDriver, tempDir, waitFor } from "./harness.js";
import { sqlite } from "./helpers/index.mjs";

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

test("a bounded wait leaves out the time this test stood still, and still ends when its condition never holds", async () => {
  // Blocks this process without using the processor, as a machine that stops blocks it.
  const standStill = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
  let checks = 0;
  const held = await waitFor(() => (checks++ === 0 ? (standStill(4000), false) : "held"), 2000, "the condition");
  assert.deepEqual([held, checks], ["held", 2]);
  const started = Date.now();
  await assert.rejects(waitFor(() => false, 300, "nothing"), /^Error: timed out waiting for nothing$/);
  assert.ok(Date.now() - started < 3000, `the wait ended after ${Date.now() - started} ms`);
});

test("the database helper waits for a write another connection holds", async () => {
  const folder = tempDir("sonavel-e2e-sqlite-");
  try {
    const db = join(folder, "library.db");
    sqlite(db, "PRAGMA journal_mode = WAL;\nCREATE TABLE t (x);\n");
    // Another connection takes the write lock, says so, and keeps it for a second.
    const writer = spawn("sqlite3", [db], { stdio: ["pipe", "pipe", "inherit"] });
    const held = new Promise((done) => writer.stdout.on("data", (d) => String(d).includes("held") && done()));
    writer.stdin.end("BEGIN IMMEDIATE;\nINSERT INTO t VALUES (1);\n.print held\n.shell sleep 1\nCOMMIT;\n");
    await held;
    sqlite(db, "INSERT INTO t VALUES (2);\n");
    await new Promise((done) => writer.on("exit", done));
    assert.equal(sqlite(db, "SELECT x FROM t ORDER BY x;\n"), "1\n2\n");
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
