import { afterEach, describe, expect, it } from "vitest";
import { DatabaseBridge } from "./database";
import { invoke, type BulkFetch, type InvokeOptions, type NativeTransport } from "./native";

// A transport that, like the native side, answers the large result of a call
// that can fetch out of band with a one-time id only, and everything else in
// the reply (the timing line's log call too).
function installTransport(value: unknown) {
  const calls: { key: string; options?: InvokeOptions; argc: number }[] = [];
  const transport: NativeTransport = {
    invoke(...params: unknown[]) {
      const [key, , options] = params as [string, unknown, InvokeOptions | undefined];
      calls.push({ key, options, argc: params.length });
      if (key !== "plugin:database|get_all_tracks") return Promise.resolve(null);
      return options?.bulk ? options.bulk("id-1") : Promise.resolve(value);
    },
    listen: async () => () => {},
  };
  window.__SONAVEL__ = transport;
  return calls;
}

function installExtension(answer: (id: string) => [unknown, unknown?], version = 1) {
  const fetched: string[] = [];
  const fetch: BulkFetch = (id, callback) => {
    fetched.push(id);
    // The extension answers later, from its message reply.
    setTimeout(() => callback(...answer(id)));
  };
  fetch.version = version;
  window.__SONAVEL_BULK__ = fetch;
  return fetched;
}

afterEach(() => {
  delete window.__SONAVEL_BULK__;
});

describe("invoke and results kept out of band", () => {
  const tracks = [{ id: "a", title: "Été 夏 🎵" }];

  it("takes the result through the extension when it is there", async () => {
    const calls = installTransport("not this");
    const fetched = installExtension(() => [null, tracks]);
    await expect(DatabaseBridge.getAllTracks()).resolves.toEqual(tracks);
    expect(fetched).toEqual(["id-1"]);
    expect(calls[0]?.options?.bulk).toBeTypeOf("function");
    expect(calls.map((c) => c.key)).toEqual(["plugin:database|get_all_tracks", "plugin:log|log"]);
  });

  it.each([
    ["no extension", undefined],
    ["an extension of another version", 2],
  ])("with %s every result comes in the reply", async (_, version) => {
    const calls = installTransport(tracks);
    const fetched = version === undefined ? [] : installExtension(() => [null, "not this"], version);
    await expect(invoke("plugin:database|get_all_tracks")).resolves.toEqual(tracks);
    expect(fetched).toEqual([]);
    // The call is the same as it always was: no options at all.
    expect(calls).toEqual([{ key: "plugin:database|get_all_tracks", options: undefined, argc: 2 }]);
  });

  it("a refused id rejects with the bare reason and writes no timing line", async () => {
    installExtension(() => ["unknown or already fetched payload"]);
    const calls = installTransport(null);
    await expect(DatabaseBridge.getAllTracks()).rejects.toBe("unknown or already fetched payload");
    expect(calls.map((c) => c.key)).toEqual(["plugin:database|get_all_tracks"]);
  });
});
