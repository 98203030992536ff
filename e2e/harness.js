// Starts the built program under WebKitWebDriver and hands the test a selenium
// WebDriver attached to window "main". See README.md.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Builder } from "selenium-webdriver";

const here = dirname(fileURLToPath(import.meta.url));

/** Absolute path of the program under test: $SONAVEL_BIN, else build/sonavel. */
export function binaryPath() {
  return resolve(process.env.SONAVEL_BIN ?? join(here, "..", "build", "sonavel"));
}

/** A fresh temporary folder, removed by the returned cleanup. */
export function tempDir(prefix = "sonavel-e2e-") {
  return mkdtempSync(join(tmpdir(), prefix));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** How long a session may take to start: the driver up, the program launched and attached. */
export const SESSION_START_MS = 60000;
// How long the driver may take to start the program once asked for a session.
const PROGRAM_SEEN_MS = 10000;

/**
 * Resolves or rejects as `promise` does, or rejects with `what` after `ms`; the
 * timer is cleared either way, so it keeps no test file alive.
 */
export function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A machine that stops (seen: minutes, every GUI session at once) stops the
// program and this test alike; a bounded wait does not count that time, as the
// program had none of it either. This process stood still while its heartbeat
// came more than STILL_MS late; a program that is slow or stuck while this
// process runs is judged by the bound as it stands.
const BEAT_MS = 250;
const STILL_MS = 1000;
let heart = null;

/** Milliseconds this process has stood still so far (counted from the first call on). */
export function stoodStillMs() {
  const late = (now) => Math.max(0, now - heart.at - BEAT_MS - STILL_MS);
  if (heart === null) {
    heart = { at: Date.now(), still: 0 };
    setInterval(() => {
      const now = Date.now();
      heart.still += late(now);
      heart.at = now;
    }, BEAT_MS).unref();
  }
  return heart.still + late(Date.now());
}

/**
 * Polls `check` (sync or async) until it returns a truthy value, which it
 * resolves to; fails once `ms` have passed, not counting the time this process
 * stood still.
 */
export async function waitFor(check, ms = 20000, what = "condition") {
  const started = Date.now();
  const still = stoodStillMs();
  for (;;) {
    const value = await check();
    if (value) return value;
    const stood = stoodStillMs() - still;
    if (Date.now() - started - stood > ms) {
      throw new Error(`timed out waiting for ${what}${stood > 0 ? ` (this test stood still ${Math.round(stood / 1000)} s of it)` : ""}`);
    }
    await sleep(100);
  }
}

/** Kills every process started with XDG_CONFIG_HOME=`configHome` (a program the driver no longer owns, e.g. after a restart). */
function killProgramsOf(configHome) {
  const marker = `XDG_CONFIG_HOME=${configHome}\0`;
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${pid}/environ`, "latin1").includes(marker)) process.kill(Number(pid), "SIGKILL");
    } catch {
      // gone already, or not ours to read
    }
  }
}

/** The loopback TCP port process `pid` listens on, or undefined (not listening yet, or gone). */
function listeningPort(pid) {
  const sockets = new Set();
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const match = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (match) sockets.add(match[1]);
      } catch {
        // closed meanwhile
      }
    }
    // Columns: sl local_address rem_address st ... inode; state 0A is LISTEN.
    for (const line of readFileSync(`/proc/${pid}/net/tcp`, "latin1").split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields[3] === "0A" && sockets.has(fields[9]) && fields[1].startsWith("0100007F:")) return parseInt(fields[1].split(":")[1], 16);
    }
  } catch {
    // the process is gone
  }
  return undefined;
}

/** Pids of the living (not yet reaped, not zombie) children of `pid`, across its threads. */
function childrenOf(pid) {
  const found = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      try {
        found.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "latin1").split(" ").filter(Boolean).map(Number));
      } catch {
        // the thread ended meanwhile
      }
    }
  } catch {
    return [];
  }
  return found.filter((child) => {
    try {
      return !/^\d+ \(.*\) Z/s.test(readFileSync(`/proc/${child}/stat`, "latin1"));
    } catch {
      return false;
    }
  });
}

/**
 * Starts WebKitWebDriver on a port it binds itself (no port found free here
 * and taken by someone else meanwhile); its output and the program's, which
 * it starts with its own standard output and error, go to `log`.
 */
export function startDriver(env, log) {
  const child = spawn("WebKitWebDriver", ["--port=0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (d) => log(d));
  child.stderr.on("data", (d) => log(d));
  let ended = false;
  // A child ended by a signal keeps exitCode null: its end is the "exit" event (or a failed spawn's "error").
  const exited = new Promise((done) => {
    child.once("exit", () => done((ended = true)));
    child.once("error", (e) => {
      log(`WebKitWebDriver: ${e.message}\n`);
      done((ended = true));
    });
  });
  const running = () => !ended;
  return {
    child,
    running,
    /** Waits (until `end`) for the driver to answer on the port it bound; resolves to the port. */
    async port(end) {
      while (Date.now() < end) {
        if (!running()) throw new Error("WebKitWebDriver exited before it listened");
        const port = listeningPort(child.pid);
        if (port !== undefined) {
          try {
            const res = await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(2000) });
            if (res.ok) return port;
          } catch {
            // not answering yet
          }
        }
        await sleep(50);
      }
      throw new Error("WebKitWebDriver did not listen in time");
    },
    /** Ends the driver: SIGTERM, then SIGKILL after `ms`; resolves once it has exited. */
    async stop(ms = 5000) {
      if (!running()) return;
      child.kill("SIGTERM");
      let timer;
      const killed = await Promise.race([exited, new Promise((done) => (timer = setTimeout(() => done(null), ms)))]);
      clearTimeout(timer);
      if (killed === null) {
        child.kill("SIGKILL");
        await exited;
      }
    },
  };
}

/**
 * Creates the session, bounded by `end`: fails as soon as the driver exits or
 * the program it started has exited without the session, rather than waiting
 * on a request the driver never answers.
 */
async function createSession(driver, port, capabilities, end) {
  const pending = new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build();
  // Either may fail once given up on below (the driver's stop ends the request).
  pending.catch(() => {});
  const session = Promise.resolve(pending.getSession());
  session.catch(() => {});
  let done = false;
  session.then(() => (done = true), () => (done = true));
  // The driver starts the program as soon as it has the request: a program
  // never seen for this long has exited too soon to be seen.
  const unseen = Date.now() + PROGRAM_SEEN_MS;
  const seen = new Set();
  while (!done) {
    if (!driver.running()) throw new Error("WebKitWebDriver exited before the session started");
    const living = childrenOf(driver.child.pid);
    for (const pid of living) seen.add(pid);
    const gone = [...seen].filter((pid) => !living.includes(pid));
    if (gone.length > 0) throw new Error(`the program (pid ${gone.join(", ")}) exited before the session started`);
    if (seen.size === 0 && Date.now() > unseen) throw new Error(`the program exited at once, or never started (not seen within ${PROGRAM_SEEN_MS / 1000} s)`);
    if (Date.now() > end) throw new Error(`no session within ${SESSION_START_MS / 1000} s`);
    await sleep(20);
  }
  await session;
  return pending;
}

/**
 * Launches the program.
 *
 * options.home     folder used as XDG_CONFIG_HOME (default: a new temporary folder,
 *                  removed by stop(); pass one to keep state across launches)
 * options.args     extra command-line arguments (after --automation)
 * options.env      extra environment variables
 * options.setup    async (configHome) => {} run before the launch (e.g. to write config.toml)
 *
 * Returns { driver, configHome, storageDir, output(), invoke(), waitFor(), stop() }.
 */
export async function launch(options = {}) {
  const ownHome = !options.home;
  const configHome = options.home ?? tempDir();
  mkdirSync(configHome, { recursive: true });
  if (options.setup) await options.setup(configHome);

  let output = "";
  const capabilities = {
    browserName: "Sonavel",
    "webkitgtk:browserOptions": { binary: binaryPath(), args: ["--automation", ...(options.args ?? [])] },
  };
  // A start that fails (the program exited, or the inspector port the driver
  // picked was taken meanwhile) is tried once more with a fresh driver. Each
  // failed start is printed as it happens, also when the next one succeeds: a
  // start that fails now and then is a fault to see, not to hide.
  let attempt;
  let failures = "";
  for (let tries = 1; ; tries++) {
    const dataHome = tempDir("sonavel-e2e-data-");
    const env = {
      ...process.env,
      XDG_CONFIG_HOME: configHome,
      XDG_DATA_HOME: join(dataHome, "data"),
      XDG_CACHE_HOME: join(dataHome, "cache"),
      ...(options.env ?? {}),
    };
    output = "";
    const driver = startDriver(env, (d) => (output += d));
    const end = Date.now() + SESSION_START_MS;
    try {
      const port = await driver.port(end);
      attempt = { driver, dataHome, webDriver: await createSession(driver, port, capabilities, end) };
      break;
    } catch (e) {
      await driver.stop();
      killProgramsOf(configHome);
      rmSync(dataHome, { recursive: true, force: true });
      const failure = `--- start ${tries}: ${e.message}; program and driver output ---\n${output}\n`;
      failures += failure;
      process.stderr.write(`e2e harness: start ${tries} of 2 failed${tries < 2 ? ", trying once more" : ""}\n${failure}`);
      if (tries === 2) {
        if (ownHome) rmSync(configHome, { recursive: true, force: true });
        throw new Error(`the program did not start under WebKitWebDriver\n${failures}`);
      }
    }
  }
  const { driver: webKitDriver, dataHome, webDriver: driver } = attempt;

  const session = {
    driver,
    configHome,
    storageDir: join(configHome, "sonavel"),
    output: () => output,

    /** Calls a command as the page does; resolves to { ok: true, value } or { ok: false, error }. */
    invoke(cmd, args) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__SONAVEL__.invoke(arguments[0], arguments[1]).then(
           (value) => done({ ok: true, value }),
           (error) => done({ ok: false, error, isError: error instanceof Error }));`,
        cmd,
        args,
      );
    },

    /** Polls a condition of this launch, bounded (see waitFor). */
    waitFor,

    /** Ends the session (the program exits) and the driver; removes temporary folders. */
    async stop() {
      try {
        // A program that replaced itself (restart) no longer answers the session.
        await within(driver.quit(), 10000, "ending the session");
      } catch {
        // the program may already be gone
      }
      await webKitDriver.stop();
      killProgramsOf(configHome);
      rmSync(dataHome, { recursive: true, force: true });
      if (ownHome) rmSync(configHome, { recursive: true, force: true });
    },
  };
  return session;
}

/** Waits until `path` exists (bounded). */
export async function waitForFile(path, ms = 20000) {
  await waitFor(() => existsSync(path), ms, path);
}
