// The desktop's notification service for journeys: fake_notifications.py owns
// org.freedesktop.Notifications on the test's session bus and logs each call.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { tempDir } from "../harness.js";

const service = join(dirname(fileURLToPath(import.meta.url)), "..", "fake_notifications.py");

/**
 * Starts the fake service and resolves once it owns its name, to
 * { calls() (the Notify calls so far: app, icon, summary, body, hints, timeout),
 *   setCapabilities(list) (what GetCapabilities answers from then on; ["body"] at first), stop() }.
 */
export async function startFakeNotifications(ms = 10000) {
  const log = join(tempDir("sonavel-e2e-notify-"), "calls.jsonl");
  const capabilities = join(dirname(log), "capabilities");
  const setCapabilities = (list) => writeFileSync(capabilities, list.join("\n"));
  setCapabilities(["body"]);
  const child = spawn("/usr/bin/python3", [service, log, capabilities], { stdio: ["ignore", "pipe", "inherit"] });
  const stop = () => {
    child.kill("SIGTERM");
    rmSync(dirname(log), { recursive: true, force: true });
  };
  try {
    await new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error("the test notification service did not start")), ms);
      child.stdout.on("data", (d) => {
        if (String(d).includes("ready")) {
          clearTimeout(timer);
          done();
        }
      });
      child.on("exit", () => fail(new Error("the test notification service ended")));
    });
  } catch (error) {
    stop();
    throw error;
  }
  const calls = () => (existsSync(log) ? readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);
  return { calls, setCapabilities, stop };
}
