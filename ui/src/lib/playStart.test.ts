import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeTrack } from "./player.fake";
import { MAX_RELOADS, PlayStart, READ_POLL_MS, STALL_MS, START_LIMIT_MS } from "./playStart";

const STREAM = "http://127.0.0.1:4000/stream?track_id=a";
const OPENED = "data:application/x-sonavel-file,0123";

// An audio element as far as the start of a play goes. Its header is read when
// the test says so (`metadata`); a load starts over from nothing, as the web
// view's does, and its play goes on from there.
class Element extends EventTarget {
  src = STREAM;
  paused = true;
  seeking = false;
  error: MediaError | null = null;
  readyState = 0;
  duration = NaN;
  loads = 0;
  private time = 0;
  get currentTime() {
    return this.time;
  }
  // A seek as the element makes it: seeking, the new position, seeked.
  set currentTime(value: number) {
    this.seeking = true;
    this.fire("seeking");
    this.time = value;
    this.seeking = false;
    this.fire("seeked");
  }
  hasAttribute(name: string) {
    return name === "src" && this.src !== "";
  }
  metadata(duration = 100) {
    this.duration = duration;
    this.readyState = 3;
    this.fire("loadedmetadata");
  }
  advance(seconds: number) {
    this.time += seconds;
    this.fire("timeupdate");
  }
  load() {
    this.loads++;
    this.paused = true;
    this.time = 0;
    this.readyState = 0;
    this.duration = NaN;
    this.fire("loadstart");
  }
  play() {
    if (this.paused) {
      this.paused = false;
      this.fire("play");
    }
    return Promise.resolve();
  }
  pause() {
    if (!this.paused) {
      this.paused = true;
      this.fire("pause");
    }
  }
  fire(name: string) {
    this.dispatchEvent(new Event(name));
  }
}

const track = makeTrack("a", { duration: 100 });

function setUp(src = STREAM, readProgress?: (source: string) => number | undefined) {
  const audio = new Element();
  audio.src = src;
  const failures: string[] = [];
  const start = new PlayStart(audio as unknown as HTMLAudioElement, {
    readProgress,
    onFailure: (error) => failures.push(`${error.code}: ${error.message}`),
  });
  return { audio, failures, start };
}

/** A play of the chosen track asked for, its header read. */
function playing(src = STREAM, readProgress?: (source: string) => number | undefined) {
  const set = setUp(src, readProgress);
  const id = set.start.choose(track);
  set.start.given(id, track);
  set.audio.metadata();
  set.start.begin();
  void set.audio.play();
  return set;
}

const FAILED = `2: playback did not start within ${START_LIMIT_MS / 1000} s`;
const STOOD = `2: playback stood still after ${MAX_RELOADS} reloads`;

describe("the start of a play", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a streamed play that moves a few milliseconds and stands is loaded again where it stood, at most MAX_RELOADS times, then fails", () => {
    const { audio, failures } = playing();
    audio.advance(0.004);
    audio.fire("stalled");
    vi.advanceTimersByTime(STALL_MS - 1);
    expect(audio.loads).toBe(0);
    for (let reload = 1; reload <= MAX_RELOADS; reload++) {
      vi.advanceTimersByTime(reload === 1 ? 1 : STALL_MS);
      expect([audio.loads, audio.paused]).toEqual([reload, false]);
      // The new load's header: the play goes on from the position it had reached.
      audio.metadata();
      expect(audio.currentTime).toBe(0.004);
    }
    vi.advanceTimersByTime(STALL_MS - 1);
    expect([audio.loads, failures]).toEqual([MAX_RELOADS, []]);
    vi.advanceTimersByTime(1);
    expect([audio.loads, failures]).toEqual([MAX_RELOADS, [STOOD]]);
  });

  // As the web view showed it: a streamed start whose header comes after 2 s of
  // download, at ready state 2; the position moves 0.0146 s in one time update
  // and stands, not paused, no error; each reload does the same. Each reload's
  // loading renews the start bound, so waiting for the bound after the last
  // reload left it silent, shown as playing, for over 30 s.
  it("a start that stands after every reload ends in the error road once its last reload stands for the stall time", () => {
    const LOAD_MS = 2000;
    const { audio, failures, start } = setUp();
    const downloading = () => {
      for (let at = 350; at < LOAD_MS; at += 350) setTimeout(() => audio.fire("progress"), at);
      setTimeout(() => {
        audio.duration = 30;
        audio.readyState = 2;
        audio.fire("durationchange");
        audio.fire("loadedmetadata");
        audio.fire("loadeddata");
        if (audio.currentTime === 0) audio.advance(0.0146);
        // Nothing more: "stalled" once, three seconds without bytes, and silence.
        setTimeout(() => audio.fire("stalled"), 3000);
      }, LOAD_MS);
    };
    audio.addEventListener("loadstart", downloading);
    const choice = start.choose(track);
    start.given(choice, track);
    audio.load();
    start.begin();
    void audio.play();
    let silentMs = 0;
    while (failures.length === 0 && silentMs < 60000) {
      vi.advanceTimersByTime(50);
      silentMs += 50;
    }
    expect([audio.loads - 1, failures, audio.currentTime]).toEqual([MAX_RELOADS, [STOOD], 0.0146]);
    // The first load, then each reload: its download and the stall time.
    expect(silentMs).toBe((MAX_RELOADS + 1) * (LOAD_MS + STALL_MS));
  });

  // A streamed header of many megabytes of pictures: the whole file has come
  // (its last progress) while the pipeline still reads the header, for longer
  // than the stall time. Before its header a play has no position to stand
  // still at: nothing is loaded again, the start bound alone watches it, and
  // it plays once the header is through.
  it("a streamed play whose header is read long after its last bytes came is not loaded again, and plays", () => {
    const LAST_BYTES_MS = 8000;
    const { audio, failures, start } = setUp();
    const id = start.choose(track);
    start.given(id, track);
    start.begin();
    void audio.play();
    for (let at = 500; at <= LAST_BYTES_MS; at += 500) setTimeout(() => audio.fire("progress"), at);
    setTimeout(() => audio.metadata(), LAST_BYTES_MS + 2 * STALL_MS);
    vi.advanceTimersByTime(LAST_BYTES_MS + 2 * STALL_MS);
    expect([audio.loads, audio.readyState > 0]).toEqual([0, true]);
    // It sounds: the position moves on while it plays, and that is its start.
    for (let i = 0; i < 3; i++) {
      vi.advanceTimersByTime(100);
      audio.advance(0.1);
    }
    expect(start.watching()).toBe(false);
    vi.advanceTimersByTime(10 * START_LIMIT_MS);
    expect([audio.loads, failures, audio.paused]).toEqual([0, [], false]);
  });

  it("a reload that plays ends the watch", () => {
    const { audio, failures } = playing();
    vi.advanceTimersByTime(STALL_MS);
    expect(audio.loads).toBe(1);
    audio.metadata();
    for (let i = 0; i < 3; i++) audio.advance(0.1);
    vi.advanceTimersByTime(10 * START_LIMIT_MS);
    expect([audio.loads, failures]).toEqual([1, []]);
  });

  it.each([
    ["a play whose position advances 0.25 s", STREAM, (audio: Element) => [0.1, 0.1, 0.05].forEach((s) => audio.advance(s)), 0, null],
    ["a paused play", STREAM, (audio: Element) => audio.pause(), 0, null],
    ["a play of a file opened for the element that stands", OPENED, () => {}, 0, FAILED],
    ["a streamed play that stands at ready state 2 and position 0", STREAM, (audio: Element) => (audio.readyState = 2), MAX_RELOADS, STOOD],
    // A start is a real advance: creeping by a few milliseconds now and then is none.
    ["a streamed play that creeps 0.01 s every 2 s", STREAM, (audio: Element) => {
      const creep = setInterval(() => audio.advance(0.01), 2000);
      setTimeout(() => clearInterval(creep), 4 * START_LIMIT_MS);
    }, 0, FAILED],
  ])("%s", (_, src, then, reloads, failure) => {
    const { audio, failures } = playing(src);
    then(audio);
    // Each reload's header comes at once.
    audio.addEventListener("loadstart", () => audio.metadata());
    vi.advanceTimersByTime(6 * START_LIMIT_MS);
    expect(audio.loads).toBe(reloads);
    expect(failures).toEqual(failure === null ? [] : [failure]);
  });

  it("a seek measures the start again from where it lands: the jump is no start, and a stall there reloads at that position", () => {
    const { audio, failures } = playing();
    vi.advanceTimersByTime(STALL_MS - 1000);
    audio.currentTime = 30;
    audio.advance(0.004);
    // The stall time counts from the seek.
    vi.advanceTimersByTime(STALL_MS - 1);
    expect(audio.loads).toBe(0);
    vi.advanceTimersByTime(1);
    expect(audio.loads).toBe(1);
    audio.metadata();
    expect(audio.currentTime).toBe(30.004);
    vi.advanceTimersByTime(10 * START_LIMIT_MS);
    expect(failures).toEqual([FAILED]);
  });

  it("a seek that takes long is no stall", () => {
    const { audio, failures } = playing();
    audio.seeking = true;
    audio.fire("seeking");
    vi.advanceTimersByTime(5 * STALL_MS);
    expect(audio.loads).toBe(0);
    audio.seeking = false;
    audio.fire("seeked");
    [0.1, 0.1, 0.1].forEach((s) => audio.advance(s));
    vi.advanceTimersByTime(10 * START_LIMIT_MS);
    expect([audio.loads, failures]).toEqual([0, []]);
  });

  it("a newer choice ends the watch of the older one", () => {
    const { audio, failures, start } = playing();
    start.choose(makeTrack("b"));
    vi.advanceTimersByTime(10 * START_LIMIT_MS);
    expect([audio.loads, failures]).toEqual([0, []]);
  });

  // A file opened for the element is read by its pipeline without a word to
  // the page until the header is through: 44 MB of pictures at 200 kB/s take
  // 220 s, eleven times the bound. The bytes read renew it while they grow.
  it.each([
    ["read on at 200 kB/s plays", Infinity, []],
    ["that stands still after 10 MB fails", 10e6, [FAILED]],
  ])("a file whose 44 MB header is %s", (_, standsAt, expected) => {
    const HEADER = 44e6;
    const RATE = 2e5;
    let read = 0;
    const { audio, failures, start } = setUp(OPENED, (source) => (source === OPENED ? read : undefined));
    const id = start.choose(track);
    start.given(id, track);
    start.begin();
    void audio.play();
    const reading = setInterval(() => {
      read = Math.min(HEADER, standsAt, read + RATE / 10);
      if (read >= HEADER && audio.readyState === 0) audio.metadata();
    }, 100);
    // The element sounds once it has the header and plays: its position is what shows it.
    const sounding = setInterval(() => {
      if (audio.readyState > 0 && !audio.paused) audio.advance(0.25);
    }, 250);
    vi.advanceTimersByTime((HEADER / RATE) * 1000 + READ_POLL_MS);
    expect(audio.readyState > 0).toBe(standsAt === Infinity);
    vi.advanceTimersByTime(2 * START_LIMIT_MS);
    clearInterval(reading);
    clearInterval(sounding);
    expect(failures).toEqual(expected);
    if (standsAt === Infinity) expect(audio.currentTime).toBeGreaterThanOrEqual(35);
    else expect(audio.currentTime).toBe(0);
  });
});

// A machine that stands still holds the page and its media stack alike: once
// it runs again, every timer of the start bound comes late at once. The time
// the page stood still is not counted against the start.
describe("the start bound after the page stood still", () => {
  it("is not spent by the time the page did not run; a start that then stays stuck still fails", async () => {
    const audio = new Element();
    const failures: string[] = [];
    const start = new PlayStart(audio as unknown as HTMLAudioElement, {
      limitMs: 400,
      boundStepMs: 20,
      onFailure: (error) => failures.push(error.message),
    });
    const id = start.choose(track);
    start.given(id, track);
    audio.metadata();
    start.begin();
    void audio.play();
    // The page's thread held for twice the bound, as a machine that stands still holds it.
    const resumes = Date.now() + 800;
    while (Date.now() < resumes) {
      // standing still
    }
    await new Promise((resumed) => setTimeout(resumed, 0));
    expect(failures).toEqual([]);
    await vi.waitFor(() => expect(failures).toEqual(["playback did not start within 0.4 s"]), { timeout: 5000 });
  });
});

describe("a kept seek", () => {
  it.each([
    ["before 0", -20, 0, 100, 0],
    ["past the track's duration", 500, 100, 100, 100],
    ["past the element's duration once its header is read", 95, 95, 90, 90],
    ["not a number", NaN, 0, 100, 0],
  ])("%s stays within the track", (_, seconds, kept, elementDuration, expected) => {
    const { audio, start } = setUp();
    const id = start.choose(track);
    start.given(id, track);
    expect(start.seek(seconds, false)).toBe(true);
    expect(start.position()).toBe(kept);
    audio.metadata(elementDuration);
    expect(audio.currentTime).toBe(expected);
    expect(start.position()).toBe(expected);
  });

  it("goes to its own choice only: not to the older source whose header comes first", () => {
    const { audio, start } = setUp();
    const first = start.choose(track);
    start.given(first, track);
    const b = makeTrack("b", { duration: 200 });
    const second = start.choose(b);
    expect(start.seek(30, true)).toBe(true);
    audio.metadata();
    expect([audio.currentTime, start.position()]).toEqual([0, 30]);
    audio.src = "http://127.0.0.1:4000/stream?track_id=b";
    audio.load();
    start.given(second, b);
    audio.metadata(200);
    expect([audio.currentTime, start.position()]).toEqual([30, 30]);
  });

  it("the element's position never shows below 0", () => {
    const { audio, start } = setUp();
    (audio as unknown as { time: number }).time = -1;
    expect(start.position()).toBe(0);
  });
});
