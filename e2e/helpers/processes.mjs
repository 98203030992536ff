// The program's processes, found through their environment (each launch has its own
// XDG_CONFIG_HOME).
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { binaryPath, within } from "../harness.js";

/**
 * Pids of the processes started with XDG_CONFIG_HOME=`home` that `matches`: a text
 * their command line holds, or a test of the pid.
 */
export function processesOf(home, matches) {
  const marker = `XDG_CONFIG_HOME=${home}\0`;
  const is = typeof matches === "string" ? (pid) => readFileSync(`/proc/${pid}/cmdline`, "latin1").includes(matches) : matches;
  const found = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      if (!is(pid)) continue;
      if (readFileSync(`/proc/${pid}/environ`, "latin1").includes(marker)) found.push(Number(pid));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

/** A size line (`key`: VmRSS, VmHWM ...) of the process `pid`'s status, in MB. */
function statusMb(pid, key) {
  return Number(readFileSync(`/proc/${pid}/status`, "latin1").match(new RegExp(`${key}:\\s+(\\d+)`))[1]) / 1024;
}

/** The resident memory of the launch `app`'s web process, in MB. */
export function webProcessMb(app) {
  const [pid] = processesOf(app.configHome, "WebKitWebProcess");
  if (pid === undefined) throw new Error("no web process for this launch");
  return statusMb(pid, "VmRSS");
}

/**
 * The memory of the launch `app`'s own process (the program, not its web process), in
 * MB: `resident` (VmRSS) and `peak` (VmHWM), with its `pid`.
 */
export function programMemoryMb(app) {
  const program = binaryPath();
  const [pid] = processesOf(app.configHome, (p) => readlinkSync(`/proc/${p}/exe`) === program);
  if (pid === undefined) throw new Error("the program's process was not found");
  return { pid, resident: statusMb(pid, "VmRSS"), peak: statusMb(pid, "VmHWM") };
}

/** Resolves to the milliseconds a command of `app` took, or Infinity when it gave no answer within `ms`. */
export async function answerTime(app, ms) {
  const start = Date.now();
  try {
    await within(app.invoke("plugin:database|get_all_playlists", {}), ms, "a command");
    return Date.now() - start;
  } catch {
    return Infinity;
  }
}

/** Files under `folder` that the web process of the launch `app` holds open. */
export function filesHeldUnder(app, folder) {
  const [web] = processesOf(app.configHome, "WebKitWebProcess");
  if (web === undefined) throw new Error("no web process for this launch");
  return readdirSync(`/proc/${web}/fd`).flatMap((fd) => {
    try {
      const target = readlinkSync(`/proc/${web}/fd/${fd}`);
      return target.startsWith(folder) ? [target] : [];
    } catch {
      return []; // closed meanwhile
    }
  });
}

/**
 * Starts the program itself (no WebDriver) with XDG_CONFIG_HOME=`home`; resolves
 * nothing, returns { child, exited (a promise of the exit status), output() }.
 */
export async function startProgram(home, args = []) {
  const { spawn } = await import("node:child_process");
  const { binaryPath } = await import("../harness.js");
  const child = spawn(binaryPath(), args, { env: { ...process.env, XDG_CONFIG_HOME: home }, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((done) => child.on("exit", (code) => done(code)));
  return { child, exited, output: () => output };
}

/** Polls `check` every `every` ms until it returns a truthy value (bounded); resolves to it. */
export async function poll(check, ms, what, every = 10) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

/** X ids of the visible message boxes (dialog windows) of the process `pid`. */
export function nativeDialogs(pid) {
  let ids = [];
  try {
    ids = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { encoding: "utf8" })
      .split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
  return ids.filter((id) => {
    try {
      return execFileSync("xprop", ["-id", id, "_NET_WM_WINDOW_TYPE"], { encoding: "utf8" }).includes("DIALOG");
    } catch {
      return false; // unmapped in between
    }
  });
}

/** Waits (bounded) for a message box of the process `pid`; resolves to its X id. */
export async function nativeDialog(pid, ms = 30000, what = "a native message") {
  return poll(() => nativeDialogs(pid)[0], ms, what, 200);
}

/** Presses `keys` on the window `id` as a user would, once it can take them. */
export async function pressKeys(id, ...keys) {
  await new Promise((r) => setTimeout(r, 500)); // a dialog maps before its widgets take input
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  execFileSync("xdotool", ["key", "--delay", "200", ...keys]);
}
