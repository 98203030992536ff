// The page's web process can die (a crash, the memory limit, a kill); the window
// then reloads its page instead of staying blank. (The program is started without
// WebDriver, whose session ends with the page's process.)
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { tempDir } from "./harness.js";
import { sleep, withConfig } from "./helpers/index.mjs";
import { poll, processesOf, startProgram } from "./helpers/processes.mjs";

const home = tempDir("sonavel-e2e-web-process-");
let app;

const webProcesses = () => processesOf(home, "WebKitWebProcess");
// The page logs each library query it got an answer to.
const answeredQueries = () => app.output().split("[DatabaseBridge] getAllTracks").length - 1;

before(async () => {
  withConfig('language = "en"')(home);
  app = await startProgram(home);
  await poll(() => answeredQueries() > 0, 60000, "the page's first library query");
});

after(() => {
  if (app && app.child.exitCode === null) app.child.kill("SIGKILL");
  for (const pid of processesOf(home, "WebKit")) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone already
    }
  }
  rmSync(home, { recursive: true, force: true });
});

function killWebProcess() {
  const [pid] = webProcesses();
  assert.ok(pid, "the program's web process");
  process.kill(pid, "SIGKILL");
  return pid;
}

test("a killed web process is logged and the page comes back and answers commands", async () => {
  const answered = answeredQueries();
  const killed = killWebProcess();
  await poll(() => app.output().includes("The web process of window main crashed or was killed; reloading the page"),
    10000, "the log line");
  await poll(() => answeredQueries() > answered, 60000, "the reloaded page's library query").catch((e) => {
    console.log(app.output().slice(-3000));
    throw e;
  });
  assert.ok(!webProcesses().includes(killed));
  assert.equal(app.child.exitCode, null, "the program goes on");
});

test("a page whose process keeps dying is reloaded three times a minute, then left with a log line", async () => {
  // The first test used one reload; two more are allowed within the minute.
  for (let i = 0; i < 2; i++) {
    // Each time once the new page runs: WebKit gives up on the whole program when a
    // web process dies within its start-up handshake.
    const answered = answeredQueries();
    killWebProcess();
    await poll(() => answeredQueries() > answered, 60000, "the reloaded page's library query");
  }
  killWebProcess();
  await poll(() => /ended 4 times within 60 s, so the page is not reloaded/.test(app.output()), 10000,
    "the line that gives up").catch((e) => {
    console.log(app.output().slice(-3000));
    throw e;
  });
  await sleep(2000);
  assert.deepEqual(webProcesses(), []);
  assert.equal(app.child.exitCode, null, "the program goes on");
});
