// The player's media session against a stand-in for the web view's Media Session API.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultConfig, installFakeConfig, installFakeNative, settle, type FakeNative } from "../test/fakeNative";
import { installFakePictures } from "../test/fakePictures";
import { COVER_SETTLE_MS, MAX_SESSION_ARTWORK } from "./cover";
import { convertFileSrc } from "./native";
import { Player, type QueueOrigin } from "./player";
import { installFakeAudio, makeTrack, type FakeAudioControls } from "./player.fake";
import { toasts, type Toast } from "./toasts";

const [a, b] = [makeTrack("a", { artists: ["Ann", "Bo"], album: "First" }), makeTrack("b")];
const library: QueueOrigin = { type: "library" };

class FakeMetadata {
  constructor(readonly init: MediaMetadataInit) {}
}

interface FakeSession {
  playbackState: MediaSessionPlaybackState;
  metadata: FakeMetadata | null;
  handlers: Map<string, () => void>;
  setActionHandler(action: string, handler: () => void): void;
}

let fake: FakeNative;
let session: FakeSession;
let audio: FakeAudioControls;

/** Past the wait after which a track that stays has its cover asked for. */
const coverAsked = () => new Promise((resolve) => setTimeout(resolve, COVER_SETTLE_MS + 20)).then(() => settle());

function makePlayer(): Player {
  const element = document.createElement("audio");
  audio = installFakeAudio(element);
  return new Player({ audio: element, quietMs: 0 });
}

beforeEach(() => {
  fake = installFakeNative();
  installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig };
  fake.handle("plugin:cover|get_cover", ({ path }) => (path === a.path ? "data:image/png;base64,AAAA" : null));
  session = {
    playbackState: "none",
    metadata: null,
    handlers: new Map(),
    setActionHandler(action, handler) {
      this.handlers.set(action, handler);
    },
  };
  Object.defineProperty(navigator, "mediaSession", { configurable: true, value: session });
  vi.stubGlobal("MediaMetadata", FakeMetadata);
});
afterEach(() => {
  delete (navigator as unknown as Record<string, unknown>).mediaSession;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("media session", () => {
  it("offers exactly play, pause, previous and next", () => {
    makePlayer();
    expect([...session.handlers.keys()].sort()).toEqual(["nexttrack", "pause", "play", "previoustrack"]);
  });

  it("follows the element's play and pause, and describes each loaded track with its cover", async () => {
    const p = makePlayer();
    await p.start([a, b], null, library);
    expect(session.playbackState).toBe("playing");
    await coverAsked();
    expect(session.metadata?.init).toEqual({ title: "Title a", artist: "Ann, Bo", album: "First", artwork: [{ src: "data:image/png;base64,AAAA" }] });
    session.handlers.get("pause")!();
    expect(session.playbackState).toBe("paused");

    session.handlers.get("nexttrack")!();
    await coverAsked();
    expect(p.getTrack()?.id).toBe("b");
    expect(session.metadata?.init).toEqual({ title: "Title b", artist: "Singer b", album: "Album b", artwork: [] });
  });

  it("a slow cover answer for a track already passed never reaches the session", async () => {
    const answers = new Map<unknown, (cover: string | null) => void>();
    fake.handle("plugin:cover|get_cover", ({ path }) => new Promise((resolve) => answers.set(path, resolve)));
    const p = makePlayer();
    await p.start([a, b], null, library);
    await settle();
    await p.next();
    await coverAsked();
    expect(session.metadata?.init.title).toBe("Title b");
    // a's answer comes while b's is still on its way, then b's.
    answers.get(a.path)!("data:image/png;base64,AAAA");
    await settle();
    expect(session.metadata?.init).toMatchObject({ title: "Title b", artwork: [] });
    answers.get(b.path)!("data:image/png;base64,BBBB");
    await settle();
    expect(session.metadata?.init).toMatchObject({ title: "Title b", artwork: [{ src: "data:image/png;base64,BBBB" }] });
  });

  it("the same track loaded again is described with the cover already known", async () => {
    const p = makePlayer();
    await p.start([a, b], null, library);
    await settle();
    await p.startFromQueue(0);
    await settle();
    expect(audio.loads).toBe(2);
    expect(session.metadata?.init.artwork).toEqual([{ src: "data:image/png;base64,AAAA" }]);
    expect(fake.callsOf("plugin:cover|get_cover")).toEqual([{ path: a.path }]);
  });

  it("quick choices show each track, and only the first and the one that stays have their cover asked for", async () => {
    const c = makeTrack("c");
    const p = makePlayer();
    const titles: string[] = [];
    await p.start([a, b, c], "b", library);
    titles.push(session.metadata!.init.title!);
    // The clock stands still while the tracks pass, so none of them stays the settle
    // time however slow the machine is; then it runs past the settle time.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      for (const index of [0, 2, 1, 0]) {
        await p.startFromQueue(index);
        await vi.advanceTimersByTimeAsync(0);
        titles.push(session.metadata!.init.title!);
      }
      expect(titles).toEqual(["Title b", "Title a", "Title c", "Title b", "Title a"]);
      await vi.advanceTimersByTimeAsync(COVER_SETTLE_MS);
    } finally {
      vi.useRealTimers();
    }
    await settle();
    // The first track after none is asked for at once; the passing ones never.
    expect(fake.callsOf("plugin:cover|get_cover")).toEqual([{ path: b.path }, { path: a.path }]);
    expect(session.metadata?.init.artwork).toEqual([{ src: "data:image/png;base64,AAAA" }]);
  });

  it("a cover of many megabytes never reaches the session as it is (the desktop gets it over D-Bus)", async () => {
    const large = `data:image/png;base64,${"A".repeat(MAX_SESSION_ARTWORK)}`;
    fake.handle("plugin:cover|get_cover", () => large);
    const p = makePlayer();
    await p.start([a], null, library);
    await coverAsked();
    expect(session.metadata?.init.title).toBe("Title a");
    // This page has no image decoder: no artwork rather than the large one.
    expect(session.metadata?.init.artwork).toEqual([]);
  });

  it.each([
    ["a data URL of many megabytes", `data:image/png;base64,${"B".repeat(MAX_SESSION_ARTWORK)}`, [2000, 1000], "512x256"],
    ["a picture file of 7200² beside the track", "/music/scan/cover.jpg", [7200, 7200], "512x512"],
    ["a short data URL of an 8000² picture", "data:image/gif;base64,R0lGOD", [8000, 8000], "512x512"],
    ["a picture file of 500² beside the track", "/music/small/cover.jpg", [500, 500], null],
  ] as const)("%s reaches the session within 512 pixels, decoded once", async (_, answer, size, drawn) => {
    fake.handle("plugin:cover|get_cover", () => answer);
    const cover = answer.startsWith("data:") ? answer : convertFileSrc(answer);
    const pictures = installFakePictures({ size: () => [...size] });
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockImplementation(function (this: HTMLCanvasElement) {
      return `data:image/jpeg;base64,${this.width}x${this.height}`;
    });
    const p = makePlayer();
    await p.start([a], null, library);
    await coverAsked();
    const expected = [{ src: drawn === null ? cover : `data:image/jpeg;base64,${drawn}` }];
    expect(session.metadata?.init.artwork).toEqual(expected);
    // The same track again (repeat, previous) is not decoded again.
    await p.startFromQueue(0);
    await settle();
    expect(session.metadata?.init.artwork).toEqual(expected);
    expect(pictures.decoded).toEqual([cover]);
  });

  it("after a stop the metadata stays and the play action resumes the stopped track's source", async () => {
    const p = makePlayer();
    await p.start([a], null, library);
    await settle();
    p.stop();
    session.handlers.get("play")!();
    await settle();
    expect(p.isPaused()).toBe(false);
    expect(p.getQueue()).toEqual([]);
    expect(session.metadata?.init.title).toBe("Title a");
  });

  it("reports a failing action; previous at the first entry ends the queue", async () => {
    const seen: Toast[] = [];
    const stop = toasts.subscribe((toast) => seen.push(toast));
    const p = makePlayer();
    session.handlers.get("play")!();
    await settle();
    expect(seen.map((toast) => toast.title)).toEqual(["Trying to play a track but no audio.src is defined"]);
    await p.start([a, b], null, library);
    session.handlers.get("previoustrack")!();
    expect(p.getQueue()).toEqual([]);
    stop();
  });

  it("the player works without a media session", async () => {
    delete (navigator as unknown as Record<string, unknown>).mediaSession;
    const p = makePlayer();
    await p.start([a], null, library);
    expect(p.isPaused()).toBe(false);
    expect(audio.loads).toBe(1);
  });
});
