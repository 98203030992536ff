// Start-up as the page sees it: globals, configuration commands, default view,
// window "main", key blocking and the log file.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { launch, tempDir } from "./harness.js";
import { PLAYER } from "./helpers/index.mjs";

const LINE = /^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[\x1b\[(31|33|37)m(ERROR|WARN|INFO|DEBUG|TRACE)\x1b\[0m\]\[[^\]]+\] /;

function portIsOpen(port) {
  return new Promise((done) => {
    const socket = connect({ host: "127.0.0.1", port }, () => {
      socket.destroy();
      done(true);
    });
    socket.on("error", () => done(false));
    socket.setTimeout(2000, () => {
      socket.destroy();
      done(false);
    });
  });
}

function logLines(app) {
  try {
    return readFileSync(join(app.storageDir, "sonavel.log"), "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

describe("default configuration", () => {
  let app;
  before(async () => {
    app = await launch();
    await app.waitFor(() => app.driver.executeScript("return document.readyState === 'complete'"), 20000, "page load");
  });
  after(async () => {
    await app?.stop();
  });

  test("start-up globals: configuration, platform and the stream server's real port", async () => {
    const globals = await app.driver.executeScript(
      "return [window.__QUORVEL_INITIAL_CONFIG, window.__QUORVEL_PLATFORM, window.__QUORVEL_STREAM_SERVER_URL]",
    );
    const current = await app.invoke("plugin:config|get_config", {});
    assert.equal(current.ok, true);
    assert.deepEqual(globals[0], current.value);
    assert.equal(globals[1], "linux");
    const match = /^http:\/\/127\.0\.0\.1:(\d+)$/.exec(globals[2]);
    assert.ok(match, `stream URL ${globals[2]}`);
    const port = Number(match[1]);
    assert.ok(port > 0 && port < 65536);
    assert.equal(await portIsOpen(port), true);
  });

  test("configuration commands and their argument errors", async () => {
    const dir = await app.invoke("plugin:config|get_storage_dir", {});
    assert.deepEqual(dir, { ok: true, value: join(app.configHome, "sonavel") });

    const missing = await app.invoke("plugin:config|set_config", {});
    assert.deepEqual(missing, {
      ok: false,
      error: "invalid args `config` for command `set_config`: command set_config missing required key config",
      isError: false,
    });
    const wrong = await app.invoke("plugin:config|set_config", { config: null });
    assert.equal(wrong.ok, false);
    assert.match(wrong.error, /^invalid args `config` for command `set_config`: .*struct Config/);

    const config = (await app.invoke("plugin:config|get_config", {})).value;
    const changed = { ...config, language: "fr", audio_volume: 0.5 };
    assert.deepEqual(await app.invoke("plugin:config|set_config", { config: changed }), { ok: true, value: null });
    assert.deepEqual((await app.invoke("plugin:config|get_config", {})).value, changed);
    const file = readFileSync(join(app.storageDir, "config.toml"), "utf8");
    assert.match(file, /language = "fr"/);
  });

  test("calls the grant does not hold, or without the key, change nothing", async () => {
    const before = (await app.invoke("plugin:config|get_config", {})).value;
    const refused = await app.invoke("plugin:database|get_track", { id: "x" });
    assert.equal(refused.ok, false);
    assert.equal(refused.error, "Command plugin:database|get_track not allowed by ACL");
    const forged = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.webkit.messageHandlers.ipc.postMessage({ key: "00000000000000000000", cmd: "plugin:config|set_config",
        args: { config: { language: "de" } } }).then(done, (e) => done(String(e)));`);
    assert.deepEqual(JSON.parse(forged), { ok: false, error: "invalid invoke key" });
    assert.deepEqual((await app.invoke("plugin:config|get_config", {})).value, before);
  });

  test("the default view opens the library and logs it once", async () => {
    await app.waitFor(async () => (await app.driver.getCurrentUrl()).endsWith("#/library"), 20000, "library route");
    assert.equal(await app.driver.getCurrentUrl(), "app://localhost/index.html#/library");
    const navigations = logLines(app).filter((l) => l.endsWith("[sonavel::plugins::default_view] Navigating to '/library'"));
    assert.equal(navigations.length, 1);
  });

  test("log lines in sonavel.log carry the date, time, coloured level and target", async () => {
    const lines = logLines(app);
    assert.ok(lines.length > 0);
    for (const line of lines) assert.match(line, LINE);
    const built = lines.filter((l) => /\[\x1b\[37mINFO\x1b\[0m\]\[sonavel\] Main window built$/.test(l));
    assert.equal(built.length, 1);
    assert.match(app.output(), /^\[init\] Initialization successful$/m);
  });

  test("a value written into a log line can neither forge a line nor colour one", async () => {
    const forged = "\n[2024-01-01][00:00:00][\x1b[31mERROR\x1b[0m][sonavel] forged\r\x1b[2K";
    const written = "\\n[2024-01-01][00:00:00][\\x1b[31mERROR\\x1b[0m][sonavel] forged\\r\\x1b[2K";
    // A page's console text forwarded to the log.
    assert.deepEqual(await app.invoke("plugin:log|log", { level: 3, message: `page says${forged}` }), { ok: true, value: null });
    // A scan's line naming a playlist after its file.
    const music = tempDir("sonavel-e2e-log-");
    writeFileSync(join(music, `list${forged}.m3u`), "#EXTM3U\n");
    await app.waitFor(async () => (await app.invoke("plugin:database|get_all_playlists", {})).ok, 20000, "the library");
    const scan = await app.invoke("plugin:database|scan_library", { importPaths: [music], refresh: false });
    assert.equal(scan.ok, true, JSON.stringify(scan));
    assert.equal(scan.value.playlist_count, 1);
    rmSync(music, { recursive: true, force: true });

    const lines = logLines(app);
    for (const line of lines) assert.match(line, LINE);
    assert.deepEqual(lines.filter((l) => l.includes("forged") && !/\]\[(webview|sonavel::plugins::db)\] /.test(l)), []);
    assert.ok(lines.some((l) => l.endsWith(`][webview] page says${written}`)), "the page's line, escaped");
    assert.ok(lines.some((l) => l.endsWith(`][sonavel::plugins::db] Creating playlist "list${written}" (0 tracks)`)),
      "the scan's line, escaped");
    // Standard output gets the same lines.
    assert.ok(!app.output().split("\n").some((l) => l.startsWith("[2024-01-01]")));
  });

  test("the page shows the window; it cannot be made smaller than 900 by 550", async () => {
    await app.waitFor(
      () => app.driver.executeScript("return document.visibilityState === 'visible'"),
      10000,
      "the window to be shown",
    );
    await app.driver.manage().window().setRect({ width: 400, height: 300 });
    const rect = await app.driver.manage().window().getRect();
    assert.ok(rect.width >= 900 && rect.height >= 550, `window is ${rect.width}x${rect.height}`);
  });

  test("browser shortcuts are blocked, others are not", async () => {
    await app.driver.executeScript(`
      window.__keys = [];
      window.addEventListener("keydown", (e) => window.__keys.push([e.key.toLowerCase(), e.ctrlKey, e.shiftKey, e.defaultPrevented]));
      document.body.tabIndex = 0;
      document.body.focus();`);
    const press = (...keys) => {
      const actions = app.driver.actions();
      for (const k of keys) actions.keyDown(k);
      for (const k of keys.slice().reverse()) actions.keyUp(k);
      return actions.perform();
    };
    await press(Key.CONTROL, "f");
    await press(Key.CONTROL, Key.SHIFT, "f");
    await press(Key.SHIFT, Key.TAB);
    await press(Key.CONTROL, "u");
    const keys = await app.driver.executeScript("return window.__keys.filter((k) => !['control', 'shift'].includes(k[0]))");
    // WebDriver's synthetic Shift+Tab may arrive with the key name "Unidentified".
    const shiftTab = keys[2];
    assert.ok(["tab", "unidentified"].includes(shiftTab[0]), `Shift+Tab arrived as ${shiftTab[0]}`);
    assert.deepEqual(keys, [
      ["f", true, false, true],
      ["f", true, true, false],
      [shiftTab[0], false, true, false],
      ["u", true, false, true],
    ]);
  });
  test("zoom hotkeys: Ctrl+= fifty times stops at 10, Ctrl+0 returns to 1", async () => {
    const width = () => app.driver.executeScript("return document.documentElement.clientWidth");
    const normal = await width();
    const actions = app.driver.actions().keyDown(Key.CONTROL);
    for (let i = 0; i < 50; i++) actions.sendKeys("=");
    await actions.keyUp(Key.CONTROL).perform();
    // At level 10 the page is laid out ten times narrower.
    await app.waitFor(async () => Math.abs((await width()) - normal / 10) <= 1, 10000, "zoom level 10");
    await app.driver.actions().keyDown(Key.CONTROL).sendKeys("0").keyUp(Key.CONTROL).perform();
    await app.waitFor(async () => (await width()) === normal, 10000, "zoom level 1");
  });
});

describe("stream server switched off, playlists as start view, dark theme", () => {
  let app;
  before(async () => {
    app = await launch({
      setup(home) {
        mkdirSync(join(home, "sonavel"), { recursive: true });
        writeFileSync(join(home, "sonavel", "config.toml"), 'audio_stream_server = false\ndefault_view = "Playlists"\ntheme = "dark"\n');
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  test("no stream URL global, and the first load goes to /playlists", async () => {
    await app.waitFor(async () => (await app.driver.getCurrentUrl()).endsWith("#/playlists"), 20000, "playlists route");
    const url = await app.driver.executeScript("return typeof window.__QUORVEL_STREAM_SERVER_URL");
    assert.equal(url, "undefined");
    const config = await app.driver.executeScript("return window.__QUORVEL_INITIAL_CONFIG");
    assert.equal(config.audio_stream_server, false);
    assert.equal(config.default_view, "Playlists");
  });

  test("the window takes the configured dark theme", async () => {
    const dark = await app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
    assert.equal(dark, true);
  });
});

// A volume or rate the player cannot use would start it silent: each such key reads as
// its default, says so in the log, and the page cannot store one either.
describe("unusable numbers in config.toml", () => {
  let app;
  before(async () => {
    app = await launch({
      setup(home) {
        mkdirSync(join(home, "sonavel"), { recursive: true });
        writeFileSync(join(home, "sonavel", "config.toml"), 'language = "en"\naudio_volume = nan\naudio_playback_rate = 1e9\n');
      },
    });
    await app.waitFor(() => app.driver.executeScript("return document.readyState === 'complete'"), 20000, "page load");
  });
  after(async () => {
    await app?.stop();
  });

  test("each reads as its default, with a log line, and set_config refuses them", async () => {
    const config = await app.driver.executeScript("return window.__QUORVEL_INITIAL_CONFIG");
    assert.equal(config.audio_volume, 1);
    assert.equal(config.audio_playback_rate, 1);
    await app.waitFor(() => app.driver.executeScript(`return ${PLAYER} !== undefined`), 20000, "the player");
    assert.deepEqual(await app.driver.executeScript(`return [${PLAYER}.audio.volume, ${PLAYER}.audio.playbackRate];`), [1, 1]);
    const lines = logLines(app).join("\n");
    assert.match(lines, /`audio_volume` must be a number from 0 to 1, not nan; the default is used/);
    assert.match(lines, /`audio_playback_rate` must be a number from 0\.5 to 5, not 1000000000\.0; the default is used/);
    const refused = await app.invoke("plugin:config|set_config", { config: { ...config, audio_volume: -5 } });
    assert.equal(refused.ok, false);
    assert.match(String(refused.error), /`audio_volume` must be a number from 0 to 1, not -5\.0/);
    assert.equal((await app.invoke("plugin:config|get_config", {})).value.audio_volume, 1);
  });
});
