// Bad and huge command calls through the real bridge: the page is told in the
// reader's words what was wrong with an argument, an echoed value stays short, a lone
// surrogate is an argument error, and one 10 MB call does not leave the program large.
// Run under a private session bus: dbus-run-session -- xvfb-run -a node --test
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { launch } from "./harness.js";
import { sleep, withConfig } from "./helpers/index.mjs";
import { programMemoryMb } from "./helpers/processes.mjs";

let app;

before(async () => {
  app = await launch({ setup: withConfig('language = "en"') });
  await app.waitFor(async () => (await app.invoke("plugin:database|get_all_playlists", {})).ok, 20000, "the library");
});

after(async () => {
  await app?.stop();
});

/** Calls a command with arguments made inside the page by `argsExpression`. */
function invokeWith(cmd, argsExpression) {
  return app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__SONAVEL__.invoke(${JSON.stringify(cmd)}, ${argsExpression}).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error: String(error) }));`);
}

test("argument errors name the argument and the reason in the reader's words", async () => {
  const prefix = "invalid args `id` for command `get_playlist`: ";
  const cases = [
    ["{ id: 5 }", prefix + "invalid type: integer `5`, expected a string"],
    ["{ id: [1] }", prefix + "invalid type: sequence, expected a string"],
    ["{}", prefix + "command get_playlist missing required key id"],
    // JavaScript strings may hold a lone surrogate: an argument error, not a broken message.
    ['{ id: "a\\udc00b" }', prefix + "invalid unicode code point: a lone surrogate in a string, expected valid Unicode text"],
    ['{ id: "\\ud83c" }', prefix + "invalid unicode code point: a lone surrogate in a string, expected valid Unicode text"],
  ];
  for (const [args, error] of cases) {
    assert.deepEqual(await invokeWith("plugin:database|get_playlist", args), { ok: false, error }, args);
  }
  // A paired surrogate is an ordinary character: the call goes through to the command.
  assert.deepEqual(await invokeWith("plugin:database|get_playlist", '{ id: "\\ud83c\\udfb5" }'),
    { ok: false, error: "Playlist not found" });
});

test("an argument nested 20,000 or 100,000 deep is refused by its name, and the program answers on", async () => {
  const deep = "nested more than 128 levels deep";
  for (const levels of [20_000, 100_000]) {
    const nested = `(() => { let v = "x"; for (let i = 0; i < ${levels}; i++) v = [v]; return v; })()`;
    for (const [cmd, key] of [["plugin:path|join", "paths"], ["plugin:cover|get_cover", "path"]]) {
      const answer = await invokeWith(cmd, `{ ${key}: ${nested} }`);
      assert.equal(answer.ok, false, `${cmd} ${levels}`);
      // The page's own copy of the arguments may give up first on a value this deep;
      // whatever reaches the native side is refused by the argument's name.
      if (!answer.error.startsWith("invalid args: ")) {
        assert.equal(answer.error, `invalid args \`${key}\` for command \`${cmd.split("|")[1]}\`: ${deep}`, `${cmd} ${levels}`);
      }
    }
    assert.deepEqual(await invokeWith("plugin:path|join", '{ paths: ["/a", "b"] }'), { ok: true, value: "/a/b" });
  }
});

test("a 10 MB argument is echoed as its first 200 characters", async () => {
  const answer = await invokeWith("plugin:database|get_playlist", '{ id: 7, name: "x".repeat(10_000_000) }');
  assert.equal(answer.ok, false);
  const huge = await invokeWith("plugin:database|rename_playlist", '{ id: "x".repeat(10_000_000), name: 5 }');
  assert.deepEqual(huge, { ok: false, error: "invalid args `name` for command `rename_playlist`: invalid type: integer `5`, expected a string" });
  const echoed = await invokeWith("plugin:database|create_playlist", '{ name: "y".repeat(10_000_000), ids: "z".repeat(10_000_000) }');
  assert.equal(echoed.ok, false);
  assert.equal(echoed.error,
    "invalid args `ids` for command `create_playlist`: invalid type: string \"" + "z".repeat(200) + "\u2026\", expected a sequence");
  assert.ok(!echoed.error.includes("json.exception"));
});

test("memory taken for a 10 MB log line is given back", async (t) => {
  // Warm up the road with a few small calls, then measure.
  for (let i = 0; i < 5; i++) await invokeWith("plugin:log|log", '{ level: 3, message: "warm-up" }');
  await sleep(1000);
  const before = programMemoryMb(app).resident;
  for (let i = 0; i < 3; i++) {
    const logged = await invokeWith("plugin:log|log", '{ level: 3, message: "m".repeat(10_000_000) }');
    assert.deepEqual(logged, { ok: true, value: null });
  }
  let after = programMemoryMb(app).resident;
  for (let i = 0; i < 20 && after - before > 40; i++) {
    await sleep(500);
    after = programMemoryMb(app).resident;
  }
  t.diagnostic(`resident memory ${before.toFixed(0)} MB before, ${after.toFixed(0)} MB after three 10 MB log calls`);
  assert.ok(after - before <= 40, `resident memory went from ${before.toFixed(0)} MB to ${after.toFixed(0)} MB`);
});

// After the memory test: a failing call with a 10 MB argument leaves the allocator's
// room in the pool thread that ran it, which that test would count.
test("a 10 MB path comes back as its first 200 characters from the file status and the file manager", async () => {
  const cut = "/" + "p".repeat(199) + "\u2026";
  assert.deepEqual(await invokeWith("plugin:fs|lstat", '{ path: "/" + "p".repeat(10_000_000) }'),
    { ok: false, error: `failed to get metadata of path: ${cut}: forbidden path` });
  assert.deepEqual(await invokeWith("plugin:opener|reveal_item_in_dir", '{ path: "/" + "p".repeat(10_000_000) }'),
    { ok: false, error: `path does not exist: ${cut}` });
  assert.deepEqual(await invokeWith("plugin:opener|reveal_item_in_dir", '{ paths: ["/", "/" + "p".repeat(10_000_000)] }'),
    { ok: false, error: `path does not exist: ${cut}` });
});
