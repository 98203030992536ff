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
}

export function installFakeAudio(audio: HTMLAudioElement): FakeAudioControls {
  let paused = true;
  let currentTime = 0;
  const controls: FakeAudioControls = {
    refuse: null,
    loads: 0,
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
        controls.loads += 1;
        audio.dispatchEvent(new Event("loadstart"));
        // The element has read the file's header soon after.
        queueMicrotask(() => {
          if (srcDescriptor.get!.call(audio) === value) audio.dispatchEvent(new Event("loadedmetadata"));
        });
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
