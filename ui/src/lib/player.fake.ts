import type { Track } from "./types";

// Test stand-in for the parts of an audio element the page's DOM lacks:
// play and pause with their events, a settable position and a refusal switch.
export interface FakeAudioControls {
  /** When set, the next play requests reject with this error. */
  refuse: Error | null;
  /** Moves the position and fires timeupdate, as playback would. */
  advance(seconds: number): void;
  /** Fires ended, as the element does at the end of a track. */
  end(): void;
  /** Number of loads (source assignments) so far. */
  loads: number;
  /**
   * The media error code a source fails with instead of having its header
   * read (null: it plays). Checked when the header would be read.
   */
  failing: (src: string) => number | null;
  /** While set, a new source's header is read only when the test calls `takeIn`. */
  hold: boolean;
  /** Reads the held header of the current source (or fails it, by `failing`). */
  takeIn(): void;
}

export function installFakeAudio(audio: HTMLAudioElement): FakeAudioControls {
  let paused = true;
  let currentTime = 0;
  let readyState = 0;
  let error: { code: number; message: string } | null = null;
  let held: string | null = null;
  // The element reads the header of `value` if it is still its source: metadata, or its error.
  const readHeader = (value: string) => {
    if (srcDescriptor.get!.call(audio) !== value) return;
    const code = controls.failing(value);
    if (code === null) {
      readyState = 4;
      audio.dispatchEvent(new Event("loadedmetadata"));
    } else {
      error = { code, message: `cannot play ${value}` };
      audio.dispatchEvent(new Event("error"));
    }
  };
  const controls: FakeAudioControls = {
    refuse: null,
    loads: 0,
    failing: () => null,
    hold: false,
    takeIn() {
      const value = held;
      held = null;
      if (value !== null) readHeader(value);
    },
    advance(seconds) {
      currentTime += seconds;
      audio.dispatchEvent(new Event("timeupdate"));
    },
    end() {
      paused = true;
      audio.dispatchEvent(new Event("pause"));
      audio.dispatchEvent(new Event("ended"));
    },
  };
  const srcDescriptor = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "src")!;
  Object.defineProperties(audio, {
    paused: { configurable: true, get: () => paused },
    readyState: { configurable: true, get: () => readyState },
    error: { configurable: true, get: () => error },
    currentTime: {
      configurable: true,
      get: () => currentTime,
      set: (value: number) => {
        currentTime = value;
      },
    },
    src: {
      configurable: true,
      get: () => srcDescriptor.get!.call(audio),
      set: (value: string) => {
        srcDescriptor.set!.call(audio, value);
        currentTime = 0;
        readyState = 0;
        error = null;
        controls.loads += 1;
        audio.dispatchEvent(new Event("loadstart"));
        // The element has read the file's header soon after, unless the test holds it.
        const current = srcDescriptor.get!.call(audio) as string;
        if (controls.hold) held = current;
        else queueMicrotask(() => readHeader(current));
      },
    },
    play: {
      configurable: true,
      value: () => {
        if (controls.refuse) return Promise.reject(controls.refuse);
        if (paused) {
          paused = false;
          audio.dispatchEvent(new Event("play"));
        }
        return Promise.resolve();
      },
    },
    pause: {
      configurable: true,
      value: () => {
        if (!paused) {
          paused = true;
          audio.dispatchEvent(new Event("pause"));
        }
      },
    },
    // A load without a source: the element stops where it was and its position reads 0.
    load: {
      configurable: true,
      value: () => {
        paused = true;
        currentTime = 0;
        readyState = 0;
        error = null;
      },
    },
  });
  return controls;
}

/** A library track for tests: every field filled, `extra` overriding. */
export function makeTrack(id: string, extra: Partial<Track> = {}): Track {
  return {
    id,
    path: `/music/${id}.mp3`,
    title: `Title ${id}`,
    album: `Album ${id}`,
    album_artist: `Band ${id}`,
    artists: [`Singer ${id}`],
    genres: [],
    year: null,
    duration: 10,
    track_no: null,
    track_of: null,
    disk_no: null,
    disk_of: null,
    is_compilation: false,
    ...extra,
  };
}
