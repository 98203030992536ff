// The page's web process can die (a crash, the memory limit, a kill); the window
// then reloads its page instead of staying blank, three times a minute. Past that a
// native message asks the user: Reload (the focused default, a fresh page and a
// fresh count) or Quit. The real web process is killed, and the message answered
// with real key presses (xdotool). (The program is started without WebDriver, whose
// session ends with the page's process: that the page is back is seen in the
// library query it makes and gets answered when it starts.)
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { tempDir } from "./harness.js";
import { sleep, withConfig } from "./helpers/index.mjs";
import { nativeDialog, nativeDialogs, poll, pressKeys, processesOf, startProgram } from "./helpers/processes.mjs";

const home = tempDir("sonavel-e2e-web-process-");
let app;

const webProcesses = () => processesOf(home, "WebKitWebProcess");
const count = (text) => app.output().split(text).length - 1;
// The page logs each library query it got an answer to.
const answeredQueries = () => count("[DatabaseBridge] getAllTracks");
const GIVE_UP = "ended 4 times within 60 s, so the page is not reloaded";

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

async function waitWithOutput(promise) {
  try {
    return await promise;
  } catch (e) {
    console.log(app.output().slice(-3000));
    throw e;
  }
}

// Kills the web process and waits until the reloaded page has been answered again.
// Each kill waits for the new page to run: WebKit gives up on the whole program when
// a web process dies within its start-up handshake.
async function killAndSeeReload() {
  const answered = answeredQueries();
  const killed = killWebProcess();
  await waitWithOutput(poll(() => answeredQueries() > answered, 60000, "the reloaded page's library query"));
  assert.ok(!webProcesses().includes(killed));
}

// Kills the web process once more than a minute allows; resolves to the message's X id.
async function killUntilAsked() {
  const gaveUp = count(GIVE_UP);
  killWebProcess();
  await waitWithOutput(poll(() => count(GIVE_UP) > gaveUp, 10000, "the line that gives up"));
  return waitWithOutput(nativeDialog(app.child.pid));
}

test("a killed web process is logged and the page comes back and answers commands", async () => {
  const reloads = count("The web process of window main crashed or was killed; reloading the page");
  await killAndSeeReload();
  assert.equal(count("The web process of window main crashed or was killed; reloading the page"), reloads + 1);
  assert.equal(app.child.exitCode, null, "the program goes on");
});

test("the fourth end within a minute asks the user; Return reloads the page", async () => {
  // The first test used one reload; two more are allowed within the minute.
  for (let i = 0; i < 2; i++) await killAndSeeReload();
  const dialog = await killUntilAsked();
  assert.equal(execFileSync("xdotool", ["getwindowname", dialog], { encoding: "utf8" }).trim(), "Sonavel");
  // Nothing reloads behind the message, and the window is still there.
  await sleep(2000);
  assert.deepEqual(webProcesses(), []);
  assert.equal(nativeDialogs(app.child.pid).length, 1, "one message");
  const answered = answeredQueries();
  await pressKeys(dialog, "Return");
  await waitWithOutput(poll(() => answeredQueries() > answered, 60000, "the page reloaded from the message"));
  assert.match(app.output(), /Reloading the page of window main at the user's request/);
  assert.deepEqual(nativeDialogs(app.child.pid), [], "the message is gone");
  assert.equal(app.child.exitCode, null, "the program goes on");
});

test("after Reload the count starts afresh: the next end reloads without asking", async () => {
  await killAndSeeReload();
  await sleep(1000);
  assert.deepEqual(nativeDialogs(app.child.pid), []);
});

test("Quit on the message ends the program with status 0", async () => {
  // One end of the fresh count was used above.
  for (let i = 0; i < 2; i++) await killAndSeeReload();
  const dialog = await killUntilAsked();
  await pressKeys(dialog, "Tab", "Return");
  const code = await Promise.race([app.exited, sleep(20000).then(() => "still running")]);
  assert.equal(code, 0, app.output().slice(-3000));
  assert.match(app.output(), /Quitting at the user's request/);
});
