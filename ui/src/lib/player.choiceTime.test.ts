// A new choice shows its own time from the moment it is made, on both roads to
// the element: the element sends no time for a new source before it has read
// its header, which for a file with large pictures can take seconds.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultConfig, installFakeConfig, installFakeNative, settle } from "../test/fakeNative";
import { Player, type QueueOrigin } from "./player";
import { installFakeAudio, makeTrack, type FakeAudioControls } from "./player.fake";

const long = makeTrack("long", { duration: 100 });
const short = makeTrack("short", { duration: 47 });
const other = makeTrack("other", { duration: 30 });
const library: QueueOrigin = { type: "library" };

let audio: FakeAudioControls;
// Files read through the asset protocol (stream server off), each finished when the test says.
let reads: (() => void)[];

function makePlayer(): Player {
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig };
  const element = document.createElement("audio");
  audio = installFakeAudio(element);
  return new Player({ audio: element, quietMs: 0 });
}

/** Lets every file read so far finish and the element read the headers, until nothing is left. */
async function readEverything(): Promise<void> {
  for (let round = 0; round < 5; round++) {
    for (const finish of reads.splice(0)) finish();
    audio.takeIn();
    await settle();
  }
}

beforeEach(() => {
  installFakeConfig(installFakeNative());
  reads = [];
  vi.stubGlobal(
    "fetch",
    vi.fn((url: string) => new Promise((resolve) => reads.push(() => resolve(new Response(new Uint8Array(url.length)))))),
  );
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:file${reads.length}`);
  vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
});
afterEach(() => {
  delete window.__QUORVEL_STREAM_SERVER_URL;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe.each([
  ["the stream server on", "http://127.0.0.1:4242"],
  ["the stream server off", null],
])("with %s", (_, server) => {
  beforeEach(() => {
    if (server === null) delete window.__QUORVEL_STREAM_SERVER_URL;
    else window.__QUORVEL_STREAM_SERVER_URL = server;
  });

  /** A player on the 100 s track at 65 s, playing; the next headers are held until read. */
  async function playingAt65(): Promise<{ p: Player; times: number[] }> {
    const p = makePlayer();
    const started = p.start([long, short, other], "long", library);
    await readEverything();
    await started;
    audio.advance(65);
    audio.hold = true;
    const times: number[] = [];
    p.on("timeupdate", (time) => times.push(time));
    return { p, times };
  }

  it.each([
    ["next", (p: Player) => p.next()],
    ["a queue entry", (p: Player) => p.startFromQueue(1)],
    ["start", (p: Player) => p.start([short], "short", library)],
  ])("%s chosen at 65 s shows 0 at once, before the new header is read", async (_, choose) => {
    const { p, times } = await playingAt65();
    void choose(p);
    expect([times.at(-1), p.getCurrentTime(), p.getTrack()?.id]).toEqual([0, 0, "short"]);
    await readEverything();
    audio.advance(1);
    expect(times.at(-1)).toBe(1);
  });

  it("a choice made while the one before it is still read shows 0 too", async () => {
    const { p, times } = await playingAt65();
    void p.next();
    void p.startFromQueue(2);
    expect([times.at(-1), p.getCurrentTime(), p.getTrack()?.id]).toEqual([0, 0, "other"]);
    await readEverything();
    expect(p.getTrack()?.id).toBe("other");
    expect(times.every((time) => time === 0)).toBe(true);
  });
});
