import { afterEach, describe, expect, it, vi } from "vitest";
import { ELEMENT_SETTLE_LIMIT_MS, QUIET_MS, SourceLoader, type SourceJob } from "./sourceLoader";
import { settle } from "../test/fakeNative";

// A stand-in for the element and the files: each job's open waits until the
// test finishes it (or ends at its abort, as a fetch does); each applied source
// waits for the element to take it in until the test says so.
function setUp(quiet = 0) {
  const opened: { name: string; signal: AbortSignal; finish: () => void }[] = [];
  const applied: string[] = [];
  const released: string[] = [];
  const taking: (() => void)[] = [];
  const loader = new SourceLoader<string>((source) => released.push(source), ELEMENT_SETTLE_LIMIT_MS, quiet);
  const job = (name: string, { slow = true, honoursAbort = true } = {}): SourceJob<string> => ({
    open: (signal) => {
      if (!slow) return name;
      return new Promise<string>((resolve, reject) => {
        opened.push({ name, signal, finish: () => resolve(name) });
        if (honoursAbort) signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    },
    apply: (source) => {
      applied.push(source);
      return new Promise<void>((resolve) => taking.push(resolve));
    },
  });
  const finishOpen = async (name: string) => {
    opened.find((o) => o.name === name)!.finish();
    await settle();
  };
  const take = () => {
    for (const resolve of taking.splice(0)) resolve();
  };
  const taken = async () => {
    take();
    await settle();
  };
  return { loader, job, opened, applied, released, finishOpen, take, taken };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("SourceLoader", () => {
  it("applies a source that needs no opening before load returns", async () => {
    const { loader, job, applied } = setUp();
    const loaded = loader.load(job("a", { slow: false }));
    expect(applied).toEqual(["a"]);
    expect(loader.waiting()).toBe(false);
    await expect(loaded).resolves.toBe(true);
  });

  it("of a burst of choices opens the first and the last only, and gives the element the last", async () => {
    const { loader, job, opened, applied, finishOpen, taken } = setUp();
    const results = ["a", "b", "c", "d"].map((name) => loader.load(job(name)));
    await settle();
    // b and c were each replaced while a was being opened: never opened.
    expect(opened.map((o) => o.name)).toEqual(["a", "d"]);
    await expect(results[1]).resolves.toBe(false);
    await expect(results[2]).resolves.toBe(false);
    expect(loader.waiting()).toBe(true);
    await finishOpen("d");
    await taken();
    expect(applied).toEqual(["d"]);
    expect(loader.waiting()).toBe(false);
    await expect(results[0]).resolves.toBe(false);
    await expect(results[3]).resolves.toBe(true);
  });

  it("aborts a superseded read, so the newer choice need not wait for it", async () => {
    const { loader, job, opened, applied, finishOpen } = setUp();
    void loader.load(job("a"));
    const newer = loader.load(job("b"));
    expect(opened[0]!.signal.aborted).toBe(true);
    await settle();
    // a's read ended at its abort, so b is being read already.
    expect(opened.map((o) => o.name)).toEqual(["a", "b"]);
    await finishOpen("b");
    await expect(newer).resolves.toBe(true);
    expect(applied).toEqual(["b"]);
  });

  it("gives back a source that was made too late, and the element's source when it gets another", async () => {
    const { loader, job, applied, released, finishOpen, taken } = setUp();
    void loader.load(job("a", { honoursAbort: false }));
    void loader.load(job("b"));
    // a's open ignores its abort: b waits until a is there, which is given back unused.
    await finishOpen("a");
    expect(released).toEqual(["a"]);
    await finishOpen("b");
    await taken();
    void loader.load(job("c"));
    await finishOpen("c");
    expect(applied).toEqual(["b", "c"]);
    expect(released).toEqual(["a", "b"]);
    loader.releaseApplied();
    loader.releaseApplied();
    expect(released).toEqual(["a", "b", "c"]);
  });

  it("waits for the element to take in a source before the next one, at most the limit", async () => {
    vi.useFakeTimers();
    const { loader, job, opened, applied } = setUp();
    void loader.load(job("a", { slow: false }));
    const newer = loader.load(job("b", { slow: false }));
    // The element is still reading a's start (a pipeline per source): b waits.
    expect(applied).toEqual(["a"]);
    expect(loader.waiting()).toBe(true);
    let ready = false;
    void loader.ready().then(() => (ready = true));
    await vi.advanceTimersByTimeAsync(ELEMENT_SETTLE_LIMIT_MS - 10);
    expect(applied).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(20);
    expect(applied).toEqual(["a", "b"]);
    expect(ready).toBe(true);
    await expect(newer).resolves.toBe(true);
    expect(opened).toEqual([]);
  });

  it("a choice that waited starts once the choices have paused, the last of a held key's repeats only", async () => {
    vi.useFakeTimers();
    const { loader, job, applied, take } = setUp(QUIET_MS);
    // A held key: a choice every 30 ms; the element takes each source in within 40 ms.
    const names = ["a", "b", "c", "d", "e"];
    for (let time = 0; time <= 600; time += 10) {
      if (time % 30 === 0 && names.length > 0) void loader.load(job(names.shift()!, { slow: false }));
      if (time % 40 === 0 && time > 0) take();
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(applied).toEqual(["a", "e"]);
    // A choice after a pause starts at once.
    void loader.load(job("f", { slow: false }));
    expect(applied).toEqual(["a", "e", "f"]);
  });

  it("a cancel drops the waiting choice and the running read; its late source is given back, and a later load goes on", async () => {
    const { loader, job, opened, applied, released, finishOpen, taken } = setUp();
    const running = loader.load(job("a", { honoursAbort: false }));
    const waiting = loader.load(job("b"));
    loader.cancel();
    expect(loader.waiting()).toBe(false);
    await loader.ready();
    await expect(waiting).resolves.toBe(false);
    await finishOpen("a");
    await expect(running).resolves.toBe(false);
    expect([applied, released]).toEqual([[], ["a"]]);
    void loader.load(job("c"));
    await settle();
    await finishOpen("c");
    await taken();
    expect(opened.map((o) => o.name)).toEqual(["a", "c"]);
    expect(applied).toEqual(["c"]);
  });

  it("a job that cannot be opened ends the wait, and the next one starts", async () => {
    const { loader, applied } = setUp();
    const failing = loader.load({ open: () => Promise.reject(new Error("gone")), apply: (s: string) => void applied.push(s) });
    await expect(failing).resolves.toBe(false);
    expect(loader.waiting()).toBe(false);
    await loader.ready();
    await expect(loader.load({ open: () => "x", apply: (s) => void applied.push(s) })).resolves.toBe(true);
    expect(applied).toEqual(["x"]);
  });
});
