import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MAX_RELOADS, START_STALL_MS, reloadIfStalled } from "./startStall";

const STREAM = "http://127.0.0.1:4000/stream?track_id=a";

// An element as the web view's is when a streamed track stalls at its start:
// the metadata is there, the play asked for, the position 0, current data only.
class StalledElement extends EventTarget {
  src = STREAM;
  paused = false;
  error: MediaError | null = null;
  currentTime = 0;
  readyState = 2;
  loads = 0;
  plays = 0;
  load() {
    this.loads++;
    this.dispatchEvent(new Event("loadstart"));
  }
  play() {
    this.plays++;
    this.paused = false;
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  }
  fire(name: string) {
    this.dispatchEvent(new Event(name));
  }
}

function watched(src = STREAM) {
  const audio = new StalledElement();
  audio.src = src;
  reloadIfStalled(audio as unknown as HTMLAudioElement);
  return audio;
}

describe("reloadIfStalled", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("loads a streamed source again when it sits at its start after its metadata, at most MAX_RELOADS times", () => {
    const audio = watched();
    audio.fire("loadedmetadata");
    vi.advanceTimersByTime(START_STALL_MS - 1);
    expect(audio.loads).toBe(0);
    vi.advanceTimersByTime(1);
    expect([audio.loads, audio.plays]).toEqual([1, 1]);
    // Each new load that stalls after its own metadata is loaded again, up to the limit.
    for (let load = 2; load <= MAX_RELOADS + 1; load++) {
      audio.fire("loadedmetadata");
      vi.advanceTimersByTime(START_STALL_MS);
      expect(audio.loads).toBe(Math.min(load, MAX_RELOADS));
    }
    vi.advanceTimersByTime(10 * START_STALL_MS);
    expect(audio.loads).toBe(MAX_RELOADS);
  });

  it("stops watching a reloaded source once it plays", () => {
    const audio = watched();
    audio.fire("loadedmetadata");
    vi.advanceTimersByTime(START_STALL_MS);
    expect(audio.loads).toBe(1);
    audio.fire("loadedmetadata");
    audio.currentTime = 0.25;
    audio.fire("timeupdate");
    vi.advanceTimersByTime(10 * START_STALL_MS);
    expect(audio.loads).toBe(1);
  });

  it.each([
    ["the position advanced", (a: StalledElement) => ((a.currentTime = 0.25), a.fire("timeupdate"))],
    ["it has data beyond the position", (a: StalledElement) => (a.readyState = 4)],
    ["it failed", (a: StalledElement) => ((a.error = { code: 4 } as MediaError), a.fire("error"))],
    ["a newer source replaced it", (a: StalledElement) => ((a.src = "http://127.0.0.1:4000/stream?track_id=b"), a.fire("loadstart"))],
  ])("leaves the source alone when %s", (_, change) => {
    const audio = watched();
    audio.fire("loadedmetadata");
    change(audio);
    vi.advanceTimersByTime(2 * START_STALL_MS);
    expect(audio.loads).toBe(0);
  });

  it("waits for metadata: a source still loading its header is not reloaded", () => {
    const audio = watched();
    vi.advanceTimersByTime(10 * START_STALL_MS);
    expect(audio.loads).toBe(0);
  });

  it("looks again at a paused stall once a play is asked for", () => {
    const audio = watched();
    audio.paused = true;
    audio.fire("loadedmetadata");
    vi.advanceTimersByTime(2 * START_STALL_MS);
    expect(audio.loads).toBe(0);
    audio.paused = false;
    audio.fire("play");
    vi.advanceTimersByTime(START_STALL_MS);
    expect(audio.loads).toBe(1);
  });

  it("watches only sources streamed over HTTP", () => {
    for (const src of ["blob:app://localhost/1", "data:audio/flac;base64,AA==", "asset://localhost/a.flac"]) {
      const audio = watched(src);
      audio.fire("loadedmetadata");
      vi.advanceTimersByTime(2 * START_STALL_MS);
      expect(audio.loads).toBe(0);
    }
  });
});
