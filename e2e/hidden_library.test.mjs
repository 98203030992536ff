// A library under a hidden folder (~/.local/share/Music): its folder cover is shown
// through the shell's asset protocol, and its tracks play with the stream server off
// (read through the asset protocol) and on (streamed from loopback).
import { describe, test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, tempDir } from "./harness.js";
import { PLAYER, makeTone, until, withConfig } from "./helpers/index.mjs";

for (const stream of [false, true]) {
  describe(`stream server ${stream ? "on" : "off"}`, () => {
    const home = tempDir(`sonavel-e2e-hidden-library-${stream ? "stream" : "asset"}-`);
    const library = join(home, ".local", "share", "Music");
    let app;

    before(async () => {
      const album = join(library, "Artist", "Album");
      makeTone(join(album, "01 Hidden.ogg"), { seconds: 20, tags: { title: "Hidden", artist: "Someone", album: "Album" } });
      execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x48",
        "-frames:v", "1", join(album, "cover.jpg")]);
      app = await launch({
        setup: withConfig('language = "en"', `audio_stream_server = ${stream}`, `library_folders = [${JSON.stringify(library)}]`),
      });
      await app.invoke("plugin:app-menu|show_window");
      const scan = await app.invoke("plugin:database|scan_library", { importPaths: [library], refresh: false });
      assert.equal(scan.ok, true, JSON.stringify(scan));
    });

    after(async () => {
      await app?.stop();
      rmSync(home, { recursive: true, force: true });
    });

    test("the folder cover is shown and the track plays", async () => {
      const [track] = (await app.invoke("plugin:database|get_all_tracks", {})).value;
      assert.equal(track.title, "Hidden");
      await app.driver.executeScript(`${PLAYER}.start([arguments[0]], arguments[0].id, { type: "library" });`, track);
      await until(app, `${PLAYER}.audio.src.startsWith(${JSON.stringify(stream ? "http://127.0.0.1:" : "data:application/x-sonavel-file,")}) && !${PLAYER}.audio.paused && ${PLAYER}.audio.currentTime > 0.3`,
        20000, "playback of the track under the hidden folder").catch((e) => {
        console.log(app.output().slice(-3000));
        throw e;
      });
      // The bar draws the picture it was given (an asset URL) once it could be read and decoded.
      const cover = await until(app,
        `document.querySelector('header canvas[role="img"]:not([hidden])') !== null && ${PLAYER}.cover.shown()`,
        15000, "the folder cover in the player");
      assert.ok(cover.startsWith("asset:") && decodeURIComponent(cover).includes("/.local/share/Music/Artist/Album/cover.jpg"), cover);
      assert.doesNotMatch(app.output(), /asset protocol access denied/);
    });

    test("files beside the library in the hidden folder stay out of reach", async () => {
      const outside = join(home, ".local", "share", "secret.jpg");
      execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=8x8",
        "-frames:v", "1", outside]);
      const loaded = await app.driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const img = new Image();
        img.onload = () => done("loaded");
        img.onerror = () => done("refused");
        img.src = "asset://localhost/" + encodeURIComponent(arguments[0]);`, outside);
      assert.equal(loaded, "refused");
      // The page hears of the refusal before the program's log line has come down its pipe.
      await app.waitFor(() => /asset protocol access denied to .*secret\.jpg/.test(app.output()), 5000,
        'the log line "asset protocol access denied to …secret.jpg"');
    });
  });
}
