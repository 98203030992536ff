// The player starts audio by itself (a queue of files opened with the program,
// the next track at the end of one, media keys), never inside a click: a play()
// called from a script must not be refused by the web view's autoplay rules.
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

test("audio started from a script plays without a user gesture", async () => {
  const outcome = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    // One second of a quiet tone as 8-bit mono WAV, so the element has sound to play.
    const rate = 8000;
    const bytes = new Uint8Array(44 + rate);
    const view = new DataView(bytes.buffer);
    const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
    text(0, "RIFF"); view.setUint32(4, 36 + rate, true); text(8, "WAVE");
    text(12, "fmt "); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
    view.setUint32(24, rate, true); view.setUint32(28, rate, true); view.setUint16(32, 1, true); view.setUint16(34, 8, true);
    text(36, "data"); view.setUint32(40, rate, true);
    for (let i = 0; i < rate; i++) bytes[44 + i] = 128 + Math.round(20 * Math.sin(i / 4));
    const audio = new Audio(URL.createObjectURL(new Blob([bytes], { type: "audio/wav" })));
    audio.volume = 1;
    audio.muted = false;
    audio.play().then(() => { audio.pause(); done("played"); }, (error) => done(error.name));
  `);
  assert.equal(outcome, "played");
});
