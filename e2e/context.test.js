// The application context in the real window: the page comes from the embedded
// store under its content-security policy, the grant refuses what it does not name,
// and the shell facilities the page relies on reach the desktop.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { readFileSync, existsSync, mkdirSync, copyFileSync, rmSync, statSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, tempDir } from "./harness.js";

const here = dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let app;
let notifications;
let notificationLog;

before(async () => {
  notificationLog = join(tempDir("sonavel-e2e-notify-"), "calls.jsonl");
  notifications = spawn("/usr/bin/python3", [join(here, "fake_notifications.py"), notificationLog], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error("the test notification service did not start")), 10000);
    notifications.stdout.on("data", (d) => {
      if (String(d).includes("ready")) {
        clearTimeout(timer);
        done();
      }
    });
  });
  app = await launch();
  // The page shows its window once it has started; menus need it on screen.
  await app.waitFor(() => app.driver.executeScript("return document.visibilityState === 'visible'"), 15000,
    "the window to show");
});

after(async () => {
  await app?.stop();
  notifications?.kill("SIGTERM");
  rmSync(dirname(notificationLog), { recursive: true, force: true });
});

test("the page is served from the embedded store with its policy", async () => {
  assert.match(await app.driver.getCurrentUrl(), /^app:\/\/localhost\/index\.html/);
  assert.equal(await app.driver.executeScript("return document.contentType"), "text/html");
  const page = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    Promise.all(["/index.html", "/library", "/INDEX.HTML", "/ind%65x.html/"].map((p) => fetch(p).then(async (r) => ({
      status: r.status, csp: r.headers.get("content-security-policy"),
      body: await r.text() }))))
      .then(done, (e) => done(String(e)));`);
  assert.ok(Array.isArray(page), String(page));
  const [index, route, capitals, encoded] = page;
  assert.equal(index.status, 200);
  assert.match(index.csp, /object-src 'self'/);
  assert.match(index.csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+/);
  // A route and a wrongly cased path fall back to the document.
  assert.equal(route.body, index.body);
  assert.equal(capitals.body, index.body);
  assert.equal(encoded.body, index.body);
  assert.equal(route.csp, index.csp);
  // Scripts carry no policy of their own.
  const scriptPolicy = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    const src = document.querySelector("script[src]").getAttribute("src");
    fetch(src).then((r) => done(r.headers.get("content-security-policy")), (e) => done(String(e)));`);
  assert.equal(scriptPolicy, null);
});

test("an injected inline script is blocked by the policy", async () => {
  const result = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    let violation = null;
    document.addEventListener("securitypolicyviolation", (e) => { violation = e.effectiveDirective; }, { once: true });
    const script = document.createElement("script");
    script.textContent = "window.__injectedRan = true;";
    document.body.appendChild(script);
    setTimeout(() => done({ ran: window.__injectedRan === true, violation }), 300);`);
  assert.equal(result.ran, false);
  assert.match(String(result.violation), /^script-src/);
});

test("commands outside the grant are refused with the ACL text", async () => {
  for (const key of ["plugin:webview|print", "plugin:database|get_track", "plugin:dialog|save", "plugin:window|close"]) {
    const reply = await app.invoke(key, {});
    assert.deepEqual(reply, { ok: false, error: `Command ${key} not allowed by ACL`, isError: false });
  }
  const version = await app.invoke("plugin:app|version", {});
  assert.deepEqual(version, { ok: true, value: "1.0.0" });
});

test("the opener refuses schemes outside its scope", async () => {
  const reply = await app.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" });
  assert.deepEqual(reply, { ok: false, error: "Not allowed to open url file:///etc/passwd", isError: false });
});

test("a context menu built by the page appears and its choice reaches the page", async () => {
  await app.driver.executeScript(`
    window.__menuChoice = undefined;
    const native = window.__SONAVEL__;
    native.invoke("plugin:menu|new", { kind: "Menu", options: { items: [
        { id: "first", text: "First entry" }, { item: "Separator" }, { id: "second", text: "Second entry" } ] } })
      .then(([rid]) => native.invoke("plugin:menu|popup", { rid, kind: "Menu" })
        .finally(() => native.invoke("plugin:resources|close", { rid })))
      .then((choice) => { window.__menuChoice = choice; }, (e) => { window.__menuChoice = "error: " + e; });`);
  // The menu holds the keyboard while it is open: pick the second entry.
  await sleep(700);
  execFileSync("xdotool", ["key", "Down", "Down", "Return"]);
  const choice = await app.waitFor(
    () => app.driver.executeScript("return window.__menuChoice"), 10000, "the menu's choice");
  assert.equal(choice, "second");
});

test("a notification reaches the desktop's notification service", async () => {
  const shown = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    const n = new Notification("Song title", { body: "Artist\\nAlbum", silent: true });
    n.onshow = () => done("shown");
    n.onerror = (e) => done("error: " + e);`);
  assert.equal(shown, "shown");
  await app.waitFor(() => existsSync(notificationLog), 5000, "the notification");
  const calls = readFileSync(notificationLog, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.equal(calls.at(-1).app, "Sonavel");
  assert.equal(calls.at(-1).summary, "Song title");
  assert.equal(calls.at(-1).body, "Artist\nAlbum");
  assert.ok(calls.at(-1).hints.includes("suppress-sound"));
});

test("local files load through the asset protocol within its scope", async () => {
  const dir = tempDir("sonavel-e2e-asset-");
  const icon = join(here, "..", "app", "icons", "32x32.png");
  mkdirSync(join(dir, "Album One"));
  mkdirSync(join(dir, ".hidden"));
  copyFileSync(icon, join(dir, "Album One", "cover #1.png"));
  copyFileSync(icon, join(dir, ".hidden", "cover.png"));
  const load = (path) =>
    app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const img = new Image();
       img.onload = () => done(img.naturalWidth);
       img.onerror = () => done("failed");
       img.src = "asset://localhost/" + encodeURIComponent(arguments[0]);`,
      path,
    );
  assert.equal(await load(join(dir, "Album One", "cover #1.png")), 32);
  assert.equal(await load(join(dir, ".hidden", "cover.png")), "failed");
  assert.equal(await load(join(dir, "missing.png")), "failed");

  // Byte ranges, which the audio element seeks with.
  const fetchRange = (path, range) =>
    app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       fetch("asset://localhost/" + encodeURIComponent(arguments[0]), { headers: { Range: arguments[1] } })
         .then(async (r) => done([r.status, r.headers.get("Content-Range"), (await r.arrayBuffer()).byteLength, r.headers.get("Content-Type")]))
         .catch((e) => done(String(e)));`,
      path,
      range,
    );
  const cover = join(dir, "Album One", "cover #1.png");
  const size = statSync(cover).size;
  // The type reaches the page too (a fetched file's blob takes it from the header).
  assert.deepEqual(await fetchRange(cover, "bytes=0-9"), [206, `bytes 0-9/${size}`, 10, "image/png"]);
  assert.deepEqual(await fetchRange(cover, "bytes=10-"), [206, `bytes 10-${size - 1}/${size}`, size - 10, "image/png"]);
  assert.deepEqual(await fetchRange(cover, `bytes=${size}-`), [416, `bytes */${size}`, 0, null]);
  rmSync(dir, { recursive: true, force: true });
});
