// A second launch hands its files to the running instance, which plays them.
// Run under a private session bus: dbus-run-session -- xvfb-run -a node --test
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, binaryPath, tempDir } from "./harness.js";

const files = tempDir("sonavel-e2e-files-");

function tone(path, title) {
  execFileSync("ffmpeg", [
    "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
    "-metadata", `title=${title}`, path,
  ]);
}

/** Launches the program again in `cwd` with `args`; resolves to { code, output }. */
function launchAgain(app, args, cwd = files) {
  return new Promise((done, fail) => {
    const child = spawn(binaryPath(), args, {
      cwd,
      env: { ...process.env, XDG_CONFIG_HOME: app.configHome },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      fail(new Error(`the second launch did not end within 30 s\n${output}`));
    }, 30000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      done({ code, output });
    });
  });
}

let app;
before(async () => {
  mkdirSync(join(files, "sub"));
  tone(join(files, "one.mp3"), "One");
  tone(join(files, "sub", "two.flac"), "Two");
  writeFileSync(join(files, "notes.txt"), "not audio");
  app = await launch();
  await app.driver.executeScript(`
    window.__handedOver = [];
    window.__SONAVEL__.listen("PlaybackStart", (e) => window.__handedOver.push(e.payload));`);
});

after(async () => {
  await app?.stop();
  rmSync(files, { recursive: true, force: true });
});

const handedOver = () => app.driver.executeScript("return window.__handedOver");

test("the files of a second launch reach the page in argument order", async () => {
  const one = join(files, "one.mp3");
  // The relative name is taken against the second launch's folder.
  const second = await launchAgain(app, ["sub/two.flac", "--verbose", one, "missing.mp3", "file:///nowhere/x.mp3"]);
  assert.equal(second.code, 0, second.output);

  const queues = await app.waitFor(async () => {
    const q = await handedOver();
    return q.length ? q : null;
  }, 15000, "PlaybackStart");
  assert.equal(queues.length, 1);
  assert.deepEqual(queues[0].map((t) => t.title), ["Two", "One"]);
  assert.deepEqual(queues[0].map((t) => t.path), [join(files, "sub", "two.flac"), one]);

  const out = app.output();
  assert.match(out, /\[file_associations\] Handling opened files from command line arguments: \[".*", "sub\/two\.flac", "--verbose", /);
  assert.match(out, /\[file_associations\] Invalid argument "missing\.mp3": Os \{ code: 2, kind: NotFound/);
  assert.match(out, /\[file_associations\] Failed to canonicalize path "file:\/\/\/nowhere\/x\.mp3": Os \{/);
  assert.ok(out.includes(`[file_associations] Sending queue to UI: ["${join(files, "sub", "two.flac")}", "${one}"]`), out);

  // The handed-over files are not in the library, yet the stream server serves them.
  const server = await app.driver.executeScript("return window.__QUORVEL_STREAM_SERVER_URL;");
  for (const [track, type] of [[queues[0][0], "audio/flac"], [queues[0][1], "audio/mpeg"]]) {
    const url = `${server}/stream?track_id=${encodeURIComponent(track.id)}`;
    const whole = await fetch(url);
    assert.equal(whole.status, 200, track.path);
    assert.equal(whole.headers.get("content-type"), type);
    await whole.arrayBuffer();
    const part = await fetch(url, { headers: { Range: "bytes=0-9" } });
    assert.equal(part.status, 206, track.path);
    assert.equal((await part.arrayBuffer()).byteLength, 10);
  }
});

test("a second launch with nothing playable sends no queue, one with a non-audio file an empty one", async () => {
  const before = (await handedOver()).length;
  const missing = await launchAgain(app, ["missing.mp3"]);
  assert.equal(missing.code, 0, missing.output);
  await app.waitFor(() => app.output().includes("[file_associations] No tracks found in opened files, do nothing"),
    15000, "the no-tracks line");

  const text = await launchAgain(app, ["notes.txt"]);
  assert.equal(text.code, 0, text.output);
  const queues = await app.waitFor(async () => {
    const q = await handedOver();
    return q.length > before ? q : null;
  }, 15000, "PlaybackStart");
  assert.equal(queues.length, before + 1);
  assert.deepEqual(queues.at(-1), []);
});
