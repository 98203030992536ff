// Starts the built program under WebKitWebDriver and hands the test a selenium
// WebDriver attached to window "main". See README.md.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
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

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.unref();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

async function waitForDriver(port, child) {
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error("WebKitWebDriver did not start within 30 s");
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
  const dataHome = tempDir("sonavel-e2e-data-");
  mkdirSync(configHome, { recursive: true });
  if (options.setup) await options.setup(configHome);

  const port = await freePort();
  let output = "";
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: configHome,
    XDG_DATA_HOME: join(dataHome, "data"),
    XDG_CACHE_HOME: join(dataHome, "cache"),
    ...(options.env ?? {}),
  };
  const child = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const stopDriver = async () => {
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      for (let i = 0; i < 50 && child.exitCode === null; i++) await sleep(100);
      if (child.exitCode === null) child.kill("SIGKILL");
    }
    rmSync(dataHome, { recursive: true, force: true });
    if (ownHome) rmSync(configHome, { recursive: true, force: true });
  };

  let driver;
  try {
    await waitForDriver(port, child);
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "Sonavel",
        "webkitgtk:browserOptions": { binary: binaryPath(), args: ["--automation", ...(options.args ?? [])] },
      })
      .build();
  } catch (e) {
    await stopDriver();
    throw new Error(`${e.message}\n--- program output ---\n${output}`);
  }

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

    /** Polls `check` (sync or async) until it returns a truthy value; bounded by `ms`. */
    async waitFor(check, ms = 20000, what = "condition") {
      const end = Date.now() + ms;
      for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(100);
      }
    },

    /** Ends the session (the program exits) and the driver; removes temporary folders. */
    async stop() {
      try {
        // A program that replaced itself (restart) no longer answers the session.
        await Promise.race([driver.quit(), sleep(10000)]);
      } catch {
        // the program may already be gone
      }
      await stopDriver();
      killProgramsOf(configHome);
    },
  };
  return session;
}

/** Waits until `path` exists (bounded). */
export async function waitForFile(path, ms = 20000) {
  const end = Date.now() + ms;
  while (!existsSync(path)) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${path}`);
    await sleep(100);
  }
}
