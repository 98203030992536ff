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

test("the page loads from the app scheme with the bridge in place", async () => {
  const url = await app.driver.getCurrentUrl();
  assert.match(url, /^app:\/\/localhost\/index\.html/);
  const type = await app.driver.executeScript("return typeof window.__SONAVEL__.invoke");
  assert.equal(type, "function");
});

test("a call without the invoke key is refused", async () => {
  const reply = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.webkit.messageHandlers.ipc.postMessage({ cmd: "plugin:webview|set_webview_zoom", args: { value: 2 } })
      .then(done, (e) => done(String(e)));`);
  // The raw transport answers with the reply envelope as JSON text.
  assert.deepEqual(JSON.parse(reply), { ok: false, error: "invalid invoke key" });
});

test("an unknown command rejects with a bare string", async () => {
  const reply = await app.invoke("plugin:nothing|here", {});
  assert.equal(reply.ok, false);
  assert.equal(reply.isError, false);
  assert.equal(typeof reply.error, "string");
});

test("a granted command answers through the bridge", async () => {
  const reply = await app.invoke("plugin:webview|set_webview_zoom", { value: 1.5 });
  assert.deepEqual(reply, { ok: true, value: null });
  const bad = await app.invoke("plugin:webview|set_webview_zoom", {});
  assert.deepEqual(bad, {
    ok: false,
    error: "invalid args `value` for command `set_webview_zoom`: command set_webview_zoom missing required key value",
    isError: false,
  });
});
