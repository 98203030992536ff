// "plugin:process|restart" starts the program afresh in the same process slot.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { launch } from "./harness.js";

let app;
before(async () => {
  app = await launch();
});
after(async () => {
  await app?.stop();
});

test("restart runs the start-up again", async () => {
  const starts = () => app.output().split("[init] Initialization successful").length - 1;
  assert.equal(starts(), 1);
  // The call never answers: the program is replaced before it could.
  await app.driver.executeScript(
    `setTimeout(() => window.__SONAVEL__.invoke("plugin:process|restart", {}), 200); return null;`);
  await app.waitFor(() => starts() === 2, 20000, "the second start-up");
  await app.waitFor(() => app.output().includes("Main window built", app.output().lastIndexOf("[init]")), 20000,
    "the restarted program's window");
});
