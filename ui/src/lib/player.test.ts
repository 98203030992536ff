import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../test/fakeNative";
import { toasts } from "./toasts";
import { Player, shuffleKeepingFirst, sliderToVolume, volumeToSlider, type QueueOrigin } from "./player";
import { MAX_RELOADS, READ_POLL_MS, STALL_MS, START_LIMIT_MS } from "./playStart";
import { installFakeAudio, makeTrack, type FakeAudioControls } from "./player.fake";
import type { Config, Track } from "./types";

const track = (id: string): Track => makeTrack(id, { title: id.toUpperCase(), album: "", album_artist: "", artists: [], duration: 100 });
const [a, b, c, d, e] = ["a", "b", "c", "d", "e"].map(track) as [Track, Track, Track, Track, Track];
const library: QueueOrigin = { type: "library" };

let fake: FakeNative;
let stored: { current: Config };
let audio: FakeAudioControls;

function makePlayer(config: Partial<Config> = {}, random = () => 0, startLimitMs?: number) {
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, ...config };
  const element = document.createElement("audio");
  audio = installFakeAudio(element);
  // Quick choices start as soon as the element has taken in the one before.
  return new Player({ audio: element, random, quietMs: 0, startLimitMs });
}

const streamed = (id: string) => `http://127.0.0.1:4242/stream?track_id=${id}`;

const ids = (p: Player) => p.getQueue().map((t) => t.id);

beforeEach(() => {
  fake = installFakeNative();
  stored = installFakeConfig(fake);
  window.__QUORVEL_STREAM_SERVER_URL = "http://127.0.0.1:4242";
});
afterEach(() => {
  delete window.__QUORVEL_STREAM_SERVER_URL;
  vi.useRealTimers();
});

describe("construction", () => {
  it.each([
    // A volume that is no number from 0 to 1 gives full volume, as the native side
    // reads config.toml; null is how a NaN or an infinity there reaches the page.
    ["a null volume (a NaN or an infinity in the file) is full volume", { audio_volume: null }, { volume: 1 }],
    ["a NaN volume is full volume", { audio_volume: NaN }, { volume: 1 }],
    ["an infinite volume is full volume", { audio_volume: -Infinity }, { volume: 1 }],
    ["a volume above 1 is full volume", { audio_volume: 1.5 }, { volume: 1 }],
    ["a negative volume is full volume", { audio_volume: -0.2 }, { volume: 1 }],
    ["an empty text for the volume is full volume", { audio_volume: "" }, { volume: 1 }],
    ["a text for the volume is full volume, even one of a number", { audio_volume: "0.5" }, { volume: 1 }],
    ["a volume of 0 is kept", { audio_volume: 0 }, { volume: 0 }],
    ["a playback rate outside the range falls back to 1", { audio_playback_rate: 9 }, { rate: 1 }],
    ["a null playback rate is 1", { audio_playback_rate: null }, { rate: 1 }],
    ["a NaN playback rate is 1", { audio_playback_rate: NaN }, { rate: 1 }],
    ["a text for the playback rate is 1", { audio_playback_rate: "2" }, { rate: 1 }],
    ["stored settings are taken over", { audio_volume: 0.3, audio_playback_rate: 1.5, audio_muted: true }, { volume: 0.3, rate: 1.5, muted: true }],
  ] as const)("%s", (_, config, expected) => {
    const p = makePlayer(config as unknown as Partial<Config>);
    if ("volume" in expected) expect(p.getVolume()).toBe(expected.volume);
    if ("rate" in expected) expect([p.getPlaybackRate(), p.audio.defaultPlaybackRate]).toEqual([expected.rate, expected.rate]);
    if ("muted" in expected) expect(p.isMuted()).toBe(true);
  });

  it("without an injected configuration the player cannot be made", () => {
    delete window.__QUORVEL_INITIAL_CONFIG;
    expect(() => new Player({ audio: document.createElement("audio") })).toThrow();
  });
});

describe("start", () => {
  it.each([
    ["an empty list", [], "a"],
    ["an id not in the list", [a, b], "zz"],
  ])("with %s leaves queue and playback unchanged", async (_, tracks, id) => {
    const p = makePlayer();
    await p.start([c, d], "d", library);
    await p.start(tracks, id, { type: "compilations" });
    expect(ids(p)).toEqual(["c", "d"]);
    expect(p.getState()).toMatchObject({ queueCursor: 1, queueOrigin: library, isPaused: false });
  });

  it("plays the chosen track through the stream server, the id encoded", async () => {
    const p = makePlayer();
    const odd = track("a b/ü?");
    await p.start([a, odd], "a b/ü?", library);
    expect(p.audio.src).toBe("http://127.0.0.1:4242/stream?track_id=a%20b%2F%C3%BC%3F");
    expect(p.isPaused()).toBe(false);
  });

  it("of quick choices through the stream server only the last one reaches the element once the first has started", async () => {
    const p = makePlayer();
    const sources: string[] = [];
    p.audio.addEventListener("loadstart", () => sources.push(p.audio.src));
    const plays = [p.start([a, b, c, d], "a", library)];
    for (const index of [1, 2, 3, 2]) plays.push(p.startFromQueue(index));
    // The first choice reaches the element at once (a play within the user's gesture).
    expect(sources).toEqual(["http://127.0.0.1:4242/stream?track_id=a"]);
    await Promise.all(plays);
    await settle();
    expect(sources).toEqual(["http://127.0.0.1:4242/stream?track_id=a", "http://127.0.0.1:4242/stream?track_id=c"]);
    expect(p.getTrack()?.id).toBe("c");
    expect(p.isPaused()).toBe(false);
  });

  it("reads the file through the asset protocol when the stream server is off", async () => {
    delete window.__QUORVEL_STREAM_SERVER_URL;
    const asked: string[] = [];
    const fetched = vi.fn(async (url: string) => {
      asked.push(url);
      return url.includes("missing") ? new Response(null, { status: 404 }) : new Response("sound");
    });
    vi.stubGlobal("fetch", fetched);
    let blobs = 0;
    const created = vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:sonavel/${++blobs}`);
    const revoked = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    try {
      const p = makePlayer();
      const missing = { ...b, path: "/music/missing.mp3" };
      await p.start([a, missing], null, library);
      expect(asked).toEqual([`asset://localhost/${encodeURIComponent("/music/a.mp3")}`]);
      expect(p.audio.src).toBe("blob:sonavel/1");
      expect(p.isPaused()).toBe(false);

      // A file that cannot be read leaves the element its asset URL, which it reports as unplayable.
      await p.next();
      expect(p.audio.src).toBe(`asset://localhost/${encodeURIComponent("/music/missing.mp3")}`);
      expect(revoked).toHaveBeenCalledWith("blob:sonavel/1");

      // Only the last of quickly chosen tracks becomes the source.
      p.setTrack(a);
      p.setTrack(missing);
      p.setTrack(a);
      await p.play();
      await settle();
      // Reads 2 and 3: the first a's blob is dropped unused, the second a's is played.
      expect(created).toHaveBeenCalledTimes(3);
      expect(revoked).toHaveBeenCalledWith("blob:sonavel/2");
      expect(p.audio.src).toBe("blob:sonavel/3");
    } finally {
      vi.unstubAllGlobals();
      created.mockRestore();
      revoked.mockRestore();
    }
  });

  it("plays the file the program's extension opened where it is there, else reads it through the asset protocol", async () => {
    delete window.__QUORVEL_STREAM_SERVER_URL;
    fake.handle("plugin:asset-protocol|open", (args) => {
      if (args.path === "/music/b.mp3") throw "file not found";
      return { id: `id of ${String(args.path)}`, type: "audio/mpeg" };
    });
    const fetched = vi.fn(async () => new Response("fetched"));
    vi.stubGlobal("fetch", fetched);
    let blobs = 0;
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:sonavel/${++blobs}`);
    const revoked = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const opened = (path: string) => `data:application/x-sonavel-file,id of ${path}`;
    try {
      for (const version of [2, 1]) {
        const released: string[] = [];
        window.__SONAVEL_FILE__ = Object.assign(
          (id: string, callback: (error: unknown, url?: string) => void) => callback(null, `data:application/x-sonavel-file,${id}`),
          { version, release: (url: string) => released.push(url) },
        );
        fetched.mockClear();
        blobs = 0;
        const p = makePlayer();
        const sources: string[] = [];
        p.audio.addEventListener("loadstart", () => sources.push(p.audio.src));
        await p.start([a, b, c], "a", library);
        // The asset protocol's refusal falls back to the fetch (which the element then reports), and is logged.
        await p.next();
        if (version === 1) {
          // A function of another version is not used.
          expect(sources).toEqual(["blob:sonavel/1", "blob:sonavel/2"]);
          expect(fetched).toHaveBeenCalledTimes(2);
          continue;
        }
        expect(sources).toEqual([opened("/music/a.mp3"), "blob:sonavel/1"]);
        expect(fetched).toHaveBeenCalledTimes(1);
        // Each opened file is given back when the element gets another source, a stale one at once.
        expect(released).toEqual([opened("/music/a.mp3")]);
        p.setTrack(a);
        p.setTrack(c);
        await p.play();
        await settle();
        expect(sources.at(-1)).toBe(opened("/music/c.mp3"));
        expect(revoked).toHaveBeenCalledWith("blob:sonavel/1");
        expect(released).toEqual([opened("/music/a.mp3"), opened("/music/a.mp3")]);
      }
      expect(fake.logs(4)).toEqual(['Cannot open "/music/b.mp3" for playing: file not found']);
    } finally {
      delete window.__SONAVEL_FILE__;
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });

  describe("while the element reads a chosen track's header", () => {
    // Each source's header is read when the test says so: a choice made meanwhile waits.
    async function playingWithHeldHeader(tracks: Track[]) {
      const p = makePlayer();
      const errors: string[] = [];
      p.on("error", (error, failed) => errors.push(`${error.code} ${failed?.id}`));
      await p.start(tracks, tracks[0]!.id, library);
      audio.hold = true;
      return { p, errors };
    }

    it("the track playing is paused at once when a choice has to wait, and never plays under the new title", async () => {
      const { p } = await playingWithHeldHeader([a, b, c]);
      const next = p.next();
      expect(p.audio.src).toBe(streamed("b"));
      // b's play waits for its header; a newer choice waits behind it.
      void p.next();
      expect(p.audio.paused).toBe(true);
      expect(p.audio.src).toBe(streamed("b"));
      audio.takeIn();
      await settle();
      audio.takeIn();
      await next;
      await settle();
      expect(p.audio.src).toBe(streamed("c"));
      expect(p.isPaused()).toBe(false);
    });

    it("the error of a source a newer choice waits to replace is logged with its own file; the newer one plays and the queue stays", async () => {
      const { p, errors } = await playingWithHeldHeader([a, b, c]);
      audio.failing = (src) => (src === streamed("b") ? 4 : null);
      void p.next();
      const second = p.next();
      // b fails before c is applied.
      audio.takeIn();
      await settle();
      expect(p.audio.src).toBe(streamed("c"));
      audio.takeIn();
      await second;
      expect(errors).toEqual([]);
      expect(ids(p)).toEqual(["a", "b", "c"]);
      expect(p.getTrack()?.id).toBe("c");
      expect(p.isPaused()).toBe(false);
      expect(fake.logs(4)).toEqual(['Cannot play "/music/b.mp3": media error 4 (cannot play ' + streamed("b") + "); a newer choice took its place"]);
      // The current choice's own error is the player's error, naming its track.
      await settle();
      p.setTrack(b);
      audio.takeIn();
      expect(errors).toEqual(["4 b"]);
    });

    it.each([
      ["start, then a seek at once", (p: Player) => void p.start([a, b], "a", library), "a"],
      ["next, then a seek", (p: Player) => void p.next(), "b"],
    ])("%s: the seek is kept until the header is read, then made", async (_, choose, expected) => {
      const { p } = await playingWithHeldHeader([a, b]);
      choose(p);
      p.setCurrentTime(30);
      // The element is not asked while it cannot take it; the page shows where it goes.
      expect(p.audio.currentTime).toBe(0);
      expect(p.getCurrentTime()).toBe(30);
      // A second step goes on from the kept position (the arrow keys add to it).
      p.setCurrentTime(p.getCurrentTime() + 10);
      audio.takeIn();
      await settle();
      expect(p.getTrack()?.id).toBe(expected);
      expect(p.audio.currentTime).toBe(40);
      expect(p.isPaused()).toBe(false);
    });

    it("the left arrow twice before the header keeps the position at 0, never below", async () => {
      const { p } = await playingWithHeldHeader([a, b]);
      const shown: number[] = [];
      p.on("timeupdate", (time) => shown.push(time));
      void p.next();
      p.setCurrentTime(p.getCurrentTime() - 10);
      p.setCurrentTime(p.getCurrentTime() - 10);
      expect(p.getCurrentTime()).toBe(0);
      expect(Math.min(...shown)).toBe(0);
      audio.takeIn();
      await settle();
      expect([p.getTrack()?.id, p.audio.currentTime]).toEqual(["b", 0]);
    });

    it("a seek made while a newer choice waits behind the older source's header goes to the newer", async () => {
      const { p } = await playingWithHeldHeader([a, b, c]);
      const seeks: string[] = [];
      Object.defineProperty(p.audio, "currentTime", {
        configurable: true,
        get: () => 0,
        set: (value: number) => seeks.push(`${p.audio.src.split("=").at(-1)} ${value}`),
      });
      void p.next();
      void p.next();
      p.setCurrentTime(30);
      expect(p.getCurrentTime()).toBe(30);
      // b's header comes first: the seek is c's.
      audio.takeIn();
      await settle();
      expect(p.audio.src).toBe(streamed("c"));
      audio.takeIn();
      await settle();
      expect(seeks).toEqual(["c 30"]);
    });

    it("a kept seek is dropped by a newer choice and by a stop", async () => {
      const { p } = await playingWithHeldHeader([a, b, c]);
      void p.next();
      p.setCurrentTime(30);
      void p.next();
      audio.takeIn();
      await settle();
      audio.takeIn();
      await settle();
      expect([p.getTrack()?.id, p.getCurrentTime()]).toEqual(["c", 0]);
      void p.previous();
      p.setCurrentTime(30);
      p.stop();
      audio.takeIn();
      await settle();
      expect(p.getCurrentTime()).toBe(0);
    });

    it("a stop cancels a choice waiting to load: its source never reaches the element", async () => {
      const { p } = await playingWithHeldHeader([a, b, c]);
      const sources: string[] = [];
      p.audio.addEventListener("loadstart", () => sources.push(p.audio.src));
      void p.next();
      void p.next();
      p.stop();
      audio.takeIn();
      await settle(20);
      expect(sources).toEqual([streamed("b")]);
      expect(p.audio.paused).toBe(true);
      expect(p.getState()).toMatchObject({ queue: [], isPaused: true });
    });
  });

  describe("a play that does not start", () => {
    beforeEach(() => vi.useFakeTimers());
    async function playing() {
      const p = makePlayer({}, () => 0, 1000);
      const errors: string[] = [];
      p.on("error", (error, failed) => errors.push(`${error.code} ${failed?.id}: ${error.message}`));
      void p.start([a, b], "a", library);
      await vi.advanceTimersByTimeAsync(0);
      return { p, errors };
    }

    it("fails as its track's element error once the limit passes with no sign of life", async () => {
      const { p, errors } = await playing();
      // The element shows as playing, its time updates without moving.
      for (let i = 0; i < 4; i++) {
        audio.advance(0);
        await vi.advanceTimersByTimeAsync(240);
      }
      expect(errors).toEqual([]);
      await vi.advanceTimersByTimeAsync(100);
      expect(errors).toEqual(["2 a: playback did not start within 1 s"]);
      expect(p.getTrack()?.id).toBe("a");
    });

    it.each([
      ["its position moves", () => audio.advance(0.25)],
      ["it is paused", () => audio.advance(0)],
    ])("is no failure while the element keeps loading, nor once %s", async (what, then) => {
      const { p, errors } = await playing();
      // A slow start: the element reports its loading for three times the limit.
      for (let i = 0; i < 6; i++) {
        p.audio.dispatchEvent(new Event("progress"));
        await vi.advanceTimersByTimeAsync(500);
      }
      if (what === "it is paused") p.pause();
      then();
      then();
      await vi.advanceTimersByTimeAsync(5000);
      expect(errors).toEqual([]);
    });

    it("a streamed start that moves a few milliseconds and stands is loaded again where it stood; the error once reloads do not help; a new choice has its own", async () => {
      const p = makePlayer();
      // A load starts the source over: its header is read again.
      const load = p.audio.load.bind(p.audio);
      Object.defineProperty(p.audio, "load", { configurable: true, value: () => (load(), (p.audio.src = p.audio.src)) });
      const errors: string[] = [];
      p.on("error", (error, failed) => errors.push(`${error.code} ${failed?.id}: ${error.message}`));
      void p.start([a, b], "a", library);
      await vi.advanceTimersByTimeAsync(0);
      audio.advance(0.004);
      const loads = audio.loads;
      await vi.advanceTimersByTimeAsync(STALL_MS);
      expect(audio.loads).toBe(loads + 1);
      expect([p.isPaused(), p.audio.currentTime, p.getCurrentTime()]).toEqual([false, 0.004, 0.004]);
      await vi.advanceTimersByTimeAsync((MAX_RELOADS - 1) * STALL_MS);
      expect(audio.loads).toBe(loads + MAX_RELOADS);
      expect(errors).toEqual([]);
      // The last reload stands too: the error at once, not a start bound later.
      await vi.advanceTimersByTimeAsync(STALL_MS);
      expect(audio.loads).toBe(loads + MAX_RELOADS);
      expect(errors).toEqual([`2 a: playback stood still after ${MAX_RELOADS} reloads`]);

      // The page stops on the error; a new choice then has reloads of its own:
      // its stall is loaded again, and once the reload sounds it has started,
      // with nothing reported.
      p.stop();
      void p.start([a, b], "b", library);
      await vi.advanceTimersByTimeAsync(0);
      audio.advance(0.004);
      const chosen = audio.loads;
      await vi.advanceTimersByTimeAsync(STALL_MS);
      expect(audio.loads).toBe(chosen + 1);
      expect(p.audio.src).toBe(streamed("b"));
      for (let i = 0; i < 4; i++) {
        audio.advance(0.25);
        await vi.advanceTimersByTimeAsync(250);
      }
      await vi.advanceTimersByTimeAsync(10 * STALL_MS);
      expect(audio.loads).toBe(chosen + 1);
      expect(errors).toEqual([`2 a: playback stood still after ${MAX_RELOADS} reloads`]);
      expect(p.getCurrentTime()).toBeCloseTo(1.004);
    });

    // With the stream server off the element reads the file opened for it, and
    // says nothing until the header is through: 44 MB of pictures read at
    // 200 kB/s take 220 s, eleven times the bound. The bytes read, polled as
    // they grow, renew it; once they stand still the bound runs out.
    it.each([
      ["read on at 200 kB/s plays", Infinity],
      ["whose read stands still after 10 MB fails a bound later", 10e6],
    ])("a file with a 44 MB header %s", async (_, standsAt) => {
      const HEADER = 44e6;
      const RATE = 2e5;
      delete window.__QUORVEL_STREAM_SERVER_URL;
      fake.handle("plugin:asset-protocol|open", (args) => ({ id: String(args.path), type: "audio/flac" }));
      const began = Date.now();
      const read = () => Math.min(HEADER, standsAt, (RATE * (Date.now() - began)) / 1000);
      window.__SONAVEL_FILE__ = Object.assign(
        (id: string, callback: (error: unknown, url?: string) => void) => callback(null, `data:application/x-sonavel-file,${id}`),
        { version: 2, release: () => {}, progress: (url: string) => (url.endsWith("/music/a.mp3") ? read() : -1) },
      );
      try {
        const p = makePlayer();
        audio.hold = true;
        const errors: string[] = [];
        let failedAt = NaN;
        p.on("error", (error, failed) => {
          errors.push(`${error.code} ${failed?.id}: ${error.message}`);
          failedAt = Date.now() - began;
        });
        void p.start([a, b], "a", library);
        // The header is through once the whole of it is read; from then on the
        // element sounds while it plays, and its position is what shows it.
        const reading = setInterval(() => {
          if (read() < HEADER) return;
          clearInterval(reading);
          audio.takeIn();
        }, 100);
        const sounding = setInterval(() => {
          if (p.audio.readyState > 0 && !p.audio.paused) audio.advance(0.25);
        }, 250);
        await vi.advanceTimersByTimeAsync((HEADER / RATE) * 1000 + 2 * START_LIMIT_MS);
        clearInterval(reading);
        clearInterval(sounding);
        if (standsAt === Infinity) {
          expect(errors).toEqual([]);
          // It sounded from the header on: 40 s of the 100 s track, still going.
          expect(p.getCurrentTime()).toBeGreaterThanOrEqual(35);
          expect(p.isPaused()).toBe(false);
        } else {
          expect(errors).toEqual([`2 a: playback did not start within ${START_LIMIT_MS / 1000} s`]);
          // The bound ran from the last poll that saw the count grow.
          const stoodAt = (standsAt / RATE) * 1000;
          expect(failedAt).toBeGreaterThanOrEqual(stoodAt + START_LIMIT_MS - READ_POLL_MS);
          expect(failedAt).toBeLessThanOrEqual(stoodAt + START_LIMIT_MS + READ_POLL_MS);
          expect(p.getCurrentTime()).toBe(0);
        }
        expect(p.getQueue().length).toBe(2);
      } finally {
        delete window.__SONAVEL_FILE__;
      }
    });
  });

  describe("with the stream server off", () => {
    // Each file read waits until the test lets it finish; a blob's URL names the
    // file it holds (each file has a length of its own).
    let reads: { file: string; finish: () => void }[];
    beforeEach(() => {
      delete window.__QUORVEL_STREAM_SERVER_URL;
      reads = [];
      const files = new Map<number, string>();
      vi.stubGlobal(
        "fetch",
        vi.fn((url: string, init?: RequestInit) => {
          const file = decodeURIComponent(url.replace("asset://localhost/", ""));
          const length = 100 + file.charCodeAt(file.lastIndexOf("/") + 1);
          files.set(length, file);
          return new Promise((resolve, reject) => {
            reads.push({ file, finish: () => resolve(new Response(new Uint8Array(length))) });
            // As a fetch does, the read ends at its abort.
            init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
          });
        }),
      );
      vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => `blob:${files.get((blob as Blob).size)}`);
      vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    });
    afterEach(() => {
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    });
    const finish = async (file?: string) => {
      for (let round = 0; round < 5; round++) {
        for (const read of reads.filter((r) => file === undefined || r.file === file)) {
          reads.splice(reads.indexOf(read), 1);
          read.finish();
        }
        await settle();
      }
    };
    const watchSources = (p: Player) => {
      const sources: string[] = [];
      p.audio.addEventListener("loadstart", () => sources.push(p.audio.src));
      return sources;
    };

    it.each([
      ["start", (p: Player) => void p.start([a, b], "b", library), "b"],
      ["next", (p: Player) => void p.start([a, b], "a", library).then(() => p.next()), "b"],
      ["previous", (p: Player) => void p.start([a, b], "b", library).then(() => p.previous()), "a"],
      ["a queue entry", (p: Player) => void p.start([a, b, c], "a", library).then(() => p.startFromQueue(2)), "c"],
      ["add to queue on an idle player, then play", (p: Player) => (p.addToQueue([b, c]), void p.playPause()), "b"],
      ["play next on an idle player, then play", (p: Player) => (p.addNextInQueue([c]), void p.playPause()), "c"],
      [
        "add to queue on a stopped player, then play",
        (p: Player) => void p.start([a], "a", library).then(() => (p.stop(), p.addToQueue([b]), p.playPause())),
        "b",
      ],
    ])("%s plays the file read into a blob", async (_, road, expected) => {
      const p = makePlayer();
      const sources = watchSources(p);
      road(p);
      await finish();
      // The element is never handed an asset URL, which it cannot play.
      expect(sources.filter((source) => !source.startsWith("blob:"))).toEqual([]);
      expect(p.getTrack()?.id).toBe(expected);
      expect(p.audio.src).toBe(`blob:/music/${expected}.mp3`);
      expect(p.isPaused()).toBe(false);
    });

    it.each([
      ["the older read first", ["c", "d"]],
      ["the newer read first", ["d", "c"]],
    ])("of two tracks chosen during their reads the newer plays, %s", async (_, order) => {
      const p = makePlayer();
      const sources = watchSources(p);
      const reported = vi.spyOn(toasts, "add");
      const first = p.start([c], "c", library);
      const second = p.start([d], "d", library);
      for (const file of order) await finish(`/music/${file}.mp3`);
      await Promise.all([first, second]);
      expect(p.getTrack()?.id).toBe("d");
      expect(sources).toEqual(["blob:/music/d.mp3"]);
      expect(p.isPaused()).toBe(false);
      // The older play gave way silently rather than failing on the empty element.
      expect(reported).not.toHaveBeenCalled();
    });

    it.each([
      ["a pause", (p: Player) => p.pause()],
      ["play/pause (Space)", (p: Player) => void p.playPause()],
      ["a stop", (p: Player) => p.stop()],
      ["a new choice that does not play", (p: Player) => p.setTrack(b)],
    ])("%s during the read wins over it, whichever read ends first", async (_, action) => {
      for (const order of [["a", "b"], ["b", "a"]]) {
        const p = makePlayer();
        const started = p.start([a, b], "a", library);
        await settle();
        // The play waits for the file and shows as playing meanwhile.
        expect(p.getState().isPaused).toBe(false);
        action(p);
        expect(p.getState().isPaused).toBe(true);
        for (const file of order) await finish(`/music/${file}.mp3`);
        await started;
        expect(p.isPaused()).toBe(true);
        expect(p.audio.paused).toBe(true);
      }
    });

    it("a stop during a read or while a choice waits behind it: no source reaches the element, each read file is given back", async () => {
      const created = vi.mocked(URL.createObjectURL);
      const revoked = vi.mocked(URL.revokeObjectURL);
      for (const waiting of [false, true]) {
        created.mockClear();
        revoked.mockClear();
        const p = makePlayer();
        const sources = watchSources(p);
        const started = p.start([a, b], "a", library);
        await settle();
        // A choice made during a's read waits for it.
        if (waiting) void p.next();
        p.stop();
        await finish();
        await started;
        await settle(20);
        expect(sources).toEqual([]);
        expect(p.audio.hasAttribute("src")).toBe(false);
        // The read was ended at the stop; a blob made all the same would be given back.
        const held = created.mock.results.map((result) => result.value as string);
        expect(held.filter((url) => !revoked.mock.calls.some(([given]) => given === url))).toEqual([]);
      }
    });

    it("a stop and a new entry during a read: the entry is loaded, nothing plays", async () => {
      const p = makePlayer();
      const started = p.start([a, b], "a", library);
      await settle();
      p.stop();
      p.addToQueue([b]);
      await finish("/music/b.mp3");
      await finish("/music/a.mp3");
      await started;
      expect(p.getTrack()?.id).toBe("b");
      expect(p.audio.src).toBe("blob:/music/b.mp3");
      expect(p.isPaused()).toBe(true);
    });

    it("play/pause twice during a read plays the file once it is read", async () => {
      const p = makePlayer();
      void p.start([a], "a", library);
      await settle();
      await p.playPause();
      const resumed = p.playPause();
      await finish();
      await resumed;
      expect(p.isPaused()).toBe(false);
      expect(p.audio.src).toBe("blob:/music/a.mp3");
    });

    it("a burst of choices during a read reads the last one only, which plays; the passed-over read is aborted", async () => {
      const p = makePlayer();
      const sources = watchSources(p);
      const changes: string[] = [];
      p.on("trackChange", (t) => changes.push(t.id));
      const signals: AbortSignal[] = [];
      const fetched = vi.mocked(fetch);
      const original = fetched.getMockImplementation()!;
      fetched.mockImplementation((url, init) => (signals.push(init!.signal!), original(url, init)));
      const plays = [p.start([a, b, c, d, e], "a", library)];
      for (const index of [1, 2, 3, 4, 2]) plays.push(p.startFromQueue(index));
      // Each choice is shown as it passes; a's read ends at once, c is read next.
      expect(changes).toEqual(["a", "b", "c", "d", "e", "c"]);
      expect(signals.map((signal) => signal.aborted)).toEqual([true]);
      await settle();
      expect(reads.map((r) => r.file)).toEqual(["/music/a.mp3", "/music/c.mp3"]);
      await finish();
      await Promise.all(plays);
      expect(fetched.mock.calls.map(([url]) => decodeURIComponent(String(url)).split("/").at(-1))).toEqual(["a.mp3", "c.mp3"]);
      expect(sources).toEqual(["blob:/music/c.mp3"]);
      expect(p.getTrack()?.id).toBe("c");
      expect(p.isPaused()).toBe(false);
    });

    it.each([
      ["a play (the media session's, for a media key or the desktop's PlayPause)", (p: Player) => void p.play()],
      ["the page's play/pause", (p: Player) => void p.playPause()],
    ])("%s while a play waits for the read is a pause, and the file stays paused once read", async (_, request) => {
      const p = makePlayer();
      const started = p.start([a], "a", library);
      await settle();
      expect(p.isPaused()).toBe(false);
      request(p);
      expect(p.getState().isPaused).toBe(true);
      await finish();
      await started;
      expect(p.audio.src).toBe("blob:/music/a.mp3");
      expect(p.audio.paused).toBe(true);
      // The next request plays again.
      await p.play();
      expect(p.isPaused()).toBe(false);
    });

    it("a new read stops the playing track at once and shows the new track's start", async () => {
      const p = makePlayer();
      const started = p.start([a, b], "a", library);
      await finish();
      await started;
      audio.advance(30);
      const times: number[] = [];
      p.on("timeupdate", (time) => times.push(time));
      const next = p.next();
      // Before the new file has been read: a is silent, b is the track, at 0:00.
      expect(p.audio.paused).toBe(true);
      expect(p.audio.src).toBe("");
      expect(p.getCurrentTime()).toBe(0);
      expect(times).toEqual([0]);
      expect(p.getTrack()?.id).toBe("b");
      expect(p.getState().isPaused).toBe(false);
      await finish();
      await next;
      expect(p.audio.src).toBe("blob:/music/b.mp3");
      expect(p.isPaused()).toBe(false);
    });
  });

  it("with shuffle on puts the chosen track first and keeps the given order to return to", async () => {
    const p = makePlayer({ audio_shuffle: true }, () => 0.5);
    await p.start([a, b, c, d, e], "c", library);
    expect(p.getQueueCursor()).toBe(0);
    expect(p.getTrack()?.id).toBe("c");
    expect(new Set(ids(p))).toEqual(new Set(["a", "b", "c", "d", "e"]));
    await p.toggleShuffle();
    expect(ids(p)).toEqual(["a", "b", "c", "d", "e"]);
    expect(p.getQueueCursor()).toBe(2);
  });

  it("reports a refused play request instead of passing it on", async () => {
    const p = makePlayer();
    audio.refuse = new Error("NotAllowedError");
    const added = vi.spyOn(toasts, "add");
    await expect(p.start([a], "a", library)).resolves.toBeUndefined();
    expect(added).toHaveBeenCalledWith({ title: "NotAllowedError", type: "danger" });
  });
});

describe("next and previous", () => {
  it.each([
    ["None", "b", 2, "c"],
    ["None", "c", null, null],
    ["All", "c", 0, "a"],
    ["One", "c", 2, "c"],
    ["One", "a", 0, "a"],
  ] as const)("repeat %s from %s goes to cursor %s", async (repeat, from, cursor, playing) => {
    const p = makePlayer({ audio_repeat: repeat });
    await p.start([a, b, c], from, library);
    const loads = audio.loads;
    await p.next();
    expect(p.getQueueCursor()).toBe(cursor);
    expect(p.getTrack()?.id ?? null).toBe(playing);
    if (cursor === null) {
      expect(p.getState()).toMatchObject({ queue: [], queueOrigin: null, isPaused: true });
      expect(p.audio.src).toContain("track_id=c");
    } else {
      expect(audio.loads).toBe(loads + 1);
    }
  });

  it.each([
    [4.9, 0],
    [5.0, 1],
  ])("previous at %s s goes to cursor %s", async (position, cursor) => {
    const p = makePlayer();
    await p.start([a, b, c], "b", library);
    p.setCurrentTime(position);
    await p.previous();
    expect(p.getQueueCursor()).toBe(cursor);
    expect(p.getCurrentTime()).toBe(0);
  });

  it("previous on the first entry under 5 s empties the queue, whatever the repeat", async () => {
    const p = makePlayer({ audio_repeat: "All" });
    await p.start([a, b], "a", library);
    await p.previous();
    expect(p.getState().queueCursor).toBeNull();
  });

  it("the end of a track emits ended before moving on; with repeat off the last one stops", async () => {
    const p = makePlayer();
    const seen: string[] = [];
    p.on("ended", () => seen.push(`ended@${p.getQueueCursor()}`));
    p.on("stop", () => seen.push("stop"));
    await p.start([a, b], "a", library);
    audio.end();
    await settle();
    expect(p.getTrack()?.id).toBe("b");
    expect(p.isPaused()).toBe(false);
    audio.end();
    await settle();
    expect(seen).toEqual(["ended@0", "ended@1", "stop"]);
  });

  it("a track standing twice is played twice in turn", async () => {
    const p = makePlayer();
    await p.start([a, a, b], "a", library);
    await p.next();
    expect([p.getQueueCursor(), p.getTrack()?.id]).toEqual([1, "a"]);
  });
});

describe("queue edits", () => {
  it("add, play next, remove and clear edit the queue around the current entry", async () => {
    const p = makePlayer();
    await p.start([a, b, c], "b", library);
    p.addToQueue([d]);
    p.addNextInQueue([e, a]);
    expect(ids(p)).toEqual(["a", "b", "e", "a", "c", "d"]);
    p.removeFromQueue(0);
    expect(ids(p)).toEqual(["a", "b", "a", "c", "d"]);
    p.clearQueue();
    expect(ids(p)).toEqual(["a", "b"]);
    await p.previous();
    expect(p.getTrack()?.id).toBe("a");
  });

  it("adding to a stopped queue loads its first entry so play starts what the state shows", async () => {
    const p = makePlayer();
    await p.start([a], "a", library);
    p.stop();
    p.addToQueue([b, c]);
    expect(p.getQueueCursor()).toBe(0);
    await p.playPause();
    expect(p.audio.src).toContain("track_id=b");
    expect(p.isPaused()).toBe(false);
  });

  it("edits without a cursor change nothing", () => {
    const p = makePlayer();
    p.removeFromQueue(0);
    p.clearQueue();
    expect(p.getState().queue).toEqual([]);
  });
});

describe("shuffle", () => {
  it("on then off gives back the order it had, with the cursor on the playing track", async () => {
    const p = makePlayer({}, () => 0.3);
    await p.start([a, b, c, d], "c", library);
    await p.toggleShuffle();
    expect([p.getQueueCursor(), p.getTrack()?.id]).toEqual([0, "c"]);
    p.addToQueue([e]);
    await p.next();
    const playing = p.getTrack()!.id;
    await p.toggleShuffle();
    expect(ids(p)).toEqual(["a", "b", "c", "d"]);
    expect(p.getTrack()?.id).toBe(playing);
    expect(stored.current.audio_shuffle).toBe(false);
  });

  it("off while the playing track was added during shuffle keeps it current ahead of the saved order", async () => {
    const p = makePlayer();
    await p.start([a, b], "a", library);
    await p.toggleShuffle();
    p.addNextInQueue([e]);
    await p.next();
    expect(p.getTrack()?.id).toBe("e");
    await p.toggleShuffle();
    expect(ids(p)).toEqual(["e", "a", "b"]);
    expect([p.getQueueCursor(), p.getTrack()?.id]).toEqual([0, "e"]);
  });

  it("off puts the cursor on the first entry of a track standing twice", async () => {
    const p = makePlayer({}, () => 0);
    await p.start([b, a, c, a], "a", library);
    expect(p.getQueueCursor()).toBe(1);
    await p.toggleShuffle();
    await p.toggleShuffle();
    expect(p.getQueueCursor()).toBe(1);
  });

  it("without a cursor changes and stores only the mode", async () => {
    const p = makePlayer();
    await p.toggleShuffle();
    expect(p.getState()).toMatchObject({ shuffle: true, queue: [], queueCursor: null });
    expect(stored.current.audio_shuffle).toBe(true);
  });

  it("keeps the chosen entry first and draws the rest by Fisher-Yates", () => {
    const draws = [0.9, 0.1, 0.5];
    expect(shuffleKeepingFirst(["a", "b", "c", "d"], 2, () => draws.shift()!)).toEqual(["c", "b", "a", "d"]);
  });
});

describe("modes and settings", () => {
  it("repeat cycles None, All, One and is stored", async () => {
    const p = makePlayer();
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      await p.toggleRepeat();
      seen.push(`${p.getRepeat()}/${stored.current.audio_repeat}`);
    }
    expect(seen).toEqual(["All/All", "One/One", "None/None"]);
  });

  it.each([
    [0.5, 0.5, 0.5],
    [5, 5, 5],
    ["1.25", 1.25, 1.25],
    [0.4, 1, null],
    [5.1, 1, null],
    [NaN, 1, null],
    ["", 1, null],
  ] as const)("playback rate %s applies %s and stores %s", async (rate, applied, saved) => {
    const p = makePlayer();
    await p.setPlaybackRate(rate);
    expect([p.getPlaybackRate(), p.audio.defaultPlaybackRate]).toEqual([applied, applied]);
    expect(stored.current.audio_playback_rate).toBe(saved);
  });

  it("ten volume changes within 500 ms write the volume once, with the last value", async () => {
    vi.useFakeTimers();
    const p = makePlayer();
    for (let i = 1; i <= 10; i++) {
      p.setVolume(i / 20);
      vi.advanceTimersByTime(40);
    }
    expect(p.getState().volume).toBe(0.5);
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(0);
    vi.advanceTimersByTime(500);
    vi.useRealTimers();
    await settle();
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(1);
    expect(stored.current.audio_volume).toBe(0.5);
  });

  it("mute toggles and unmute always stores false", async () => {
    const p = makePlayer();
    await p.toggleMute();
    expect([p.isMuted(), stored.current.audio_muted]).toEqual([true, true]);
    await p.unmute();
    await p.unmute();
    expect(p.isMuted()).toBe(false);
    expect(fake.callsOf("plugin:config|set_config")).toHaveLength(3);
  });

  it("maps the slider by the 2.5 curve", () => {
    expect(volumeToSlider(0.5)).toBeCloseTo(0.758, 3);
    expect(sliderToVolume(0.5)).toBeCloseTo(0.177, 3);
  });
});

describe("play, pause and state", () => {
  it("play without a source fails; playPause reports it", async () => {
    const p = makePlayer();
    await expect(p.play()).rejects.toThrow("Trying to play a track but no audio.src is defined");
    p.addToQueue([]);
    const added = vi.spyOn(toasts, "add");
    await p.playPause();
    expect(added).not.toHaveBeenCalled();
  });

  it("playPause with an empty queue pauses and reports nothing", async () => {
    const p = makePlayer();
    await p.start([a], "a", library);
    p.stop();
    const added = vi.spyOn(toasts, "add");
    await p.playPause();
    expect(p.isPaused()).toBe(true);
    expect(added).not.toHaveBeenCalled();
  });

  it("the snapshot is one object until the next state change", async () => {
    const p = makePlayer();
    const first = p.getState();
    expect(p.getState()).toBe(first);
    await p.start([a], "a", library);
    const second = p.getState();
    expect(second).not.toBe(first);
    expect(second.queue).not.toBe(p.getQueue());
  });
});
