// How a play of the page's audio element gets under way, in one place: the
// track chosen and whether the element has its source, a seek asked for before
// the element can take it, and the watch over a play until it has started.
//
// A play has started once its position has advanced by `STARTED_S` while
// playing: a move of a few milliseconds is no start. The web view can leave a
// streamed start silent for good: its header taken in, the position moved a
// few milliseconds or not at all, the whole file there, no error. Its media
// stack copies an HTTP source into a download buffer and judges from that
// buffer's progress whether enough is there to play; when the whole file
// arrives while it still reads a large header (many megabytes of embedded
// pictures), its last look can fall short of the end and it never looks
// again. A fresh load of the same source starts over and plays, so a streamed
// play whose position has not moved on for `STALL_MS` is loaded again and goes
// on from where it stood, at most `MAX_RELOADS` times; a stall after that is
// the player's error. A play that has not started within the start bound
// (renewed while the element still loads or reads its file) is the player's
// error too. The bound counts the time the page could run: a machine that
// stood still for a minute (the page's timers all late, its media stack as
// stopped as they were) has not seen a start fail in that minute.

import type { Track } from "./types";

/** How far the position must advance while playing for a play to count as started. */
export const STARTED_S = 0.25;
/**
 * How long a play may go without a sign of life (the element reporting that
 * it loads, or the file being read for it) before it counts as a track that
 * cannot be played. A slow start keeps a wide margin: only a start that is
 * stuck is cut off.
 */
export const START_LIMIT_MS = 20000;
/**
 * The start bound is counted in steps of this long. A step whose timer comes
 * later than `BOUND_STEP_MOST` steps (the page did not run meanwhile) counts
 * as that many only.
 */
export const BOUND_STEP_MS = 1000;
export const BOUND_STEP_MOST = 5;
/** How long a streamed play may stand still, playing and not seeking, before its source is loaded again. */
export const STALL_MS = 3000;
/** How many times a stalled streamed play is loaded again; a stall after the last is the player's error. */
export const MAX_RELOADS = 3;
/** How often the bytes read of a file opened for the element are looked at while a start is watched. */
export const READ_POLL_MS = 1000;

// HTMLMediaElement.HAVE_METADATA: the element has the track's header (duration, seekable).
const HAVE_METADATA = 1;
// What the element reports while it loads or reads a source: the start is under way.
const LOADING_EVENTS = ["progress", "loadedmetadata", "loadeddata", "canplay", "seeked"] as const;

export interface PlayStartOptions {
  /** The start bound (see `START_LIMIT_MS`). */
  limitMs?: number;
  /** See `BOUND_STEP_MS`. */
  boundStepMs?: number;
  /** See `STALL_MS`. */
  stallMs?: number;
  /**
   * The bytes the element's pipeline has read so far of `source`, where that
   * can be known (a file opened for the element): while they grow, the start
   * bound is renewed. Undefined for any other source.
   */
  readProgress?: (source: string) => number | undefined;
  /** A watched play of the current choice did not start within the bound. */
  onFailure: (error: MediaError) => void;
}

interface Choice {
  id: number;
  track: Track;
}

interface Watch {
  choice: number;
  // The position the start is measured from; null while a seek moves it (the next settled position).
  from: number | null;
  // The last position seen, and the timers of the bound, of a stall and of the read's progress.
  last: number;
  bound: ReturnType<typeof setTimeout> | undefined;
  // The time the bound has counted since it was last renewed, and when it last counted.
  counted: number;
  countedAt: number;
  stall: ReturnType<typeof setTimeout> | undefined;
  poll: ReturnType<typeof setInterval> | undefined;
  read: number | undefined;
}

/** The error of a play that never started, reported as the element reports a source it cannot play. */
function startFailure(message: string): MediaError {
  return {
    code: 2,
    message,
    MEDIA_ERR_ABORTED: 1,
    MEDIA_ERR_NETWORK: 2,
    MEDIA_ERR_DECODE: 3,
    MEDIA_ERR_SRC_NOT_SUPPORTED: 4,
  } as MediaError;
}

const isStreamed = (source: string) => /^https?:/i.test(source);

export class PlayStart {
  private readonly limitMs: number;
  private readonly boundStepMs: number;
  private readonly stallMs: number;
  private count = 0;
  // The newest choice, and the one whose source the element has.
  private chosen: Choice | null = null;
  private applied: Choice | null = null;
  // A seek the element cannot take yet, for its choice; made once that choice's header is read.
  private kept: { choice: number; seconds: number } | null = null;
  private watch: Watch | null = null;
  // Reloads of the current choice's stalled source so far.
  private reloads = 0;

  constructor(
    private readonly audio: HTMLAudioElement,
    private readonly options: PlayStartOptions,
  ) {
    this.limitMs = options.limitMs ?? START_LIMIT_MS;
    this.boundStepMs = options.boundStepMs ?? BOUND_STEP_MS;
    this.stallMs = options.stallMs ?? STALL_MS;
    audio.addEventListener("loadedmetadata", () => this.applyKeptSeek());
    for (const event of LOADING_EVENTS) audio.addEventListener(event, () => this.renewBound());
    // Bytes still arriving: the play is loading, not stalled; its stall time starts again.
    audio.addEventListener("progress", () => {
      if (this.watch?.stall !== undefined) this.armStall();
    });
    for (const event of ["loadedmetadata", "play", "timeupdate", "seeked"]) audio.addEventListener(event, () => this.observe());
    // A seek moves the position without playing: the start is measured again from where it lands.
    audio.addEventListener("seeking", () => {
      if (this.watch === null) return;
      this.watch.from = null;
      clearTimeout(this.watch.stall);
      this.watch.stall = undefined;
    });
    audio.addEventListener("ended", () => this.end());
  }

  // --- the choice ---

  /** A new track is chosen: what was kept or watched for an earlier one is dropped. Returns its id. */
  choose(track: Track): number {
    const id = ++this.count;
    this.chosen = { id, track };
    this.kept = null;
    this.reloads = 0;
    this.end();
    return id;
  }

  /** The element is given the source of choice `id` (of `track`). */
  given(id: number, track: Track): void {
    this.applied = { id, track };
  }

  /** The element's source is taken away. */
  released(): void {
    this.applied = null;
  }

  /** The choice whose source the element has, and whether it is the newest. */
  owner(): { track: Track; current: boolean } | null {
    const applied = this.applied;
    return applied === null ? null : { track: applied.track, current: applied.id === this.chosen?.id };
  }

  /** Nothing plays any more: the kept seek and the watch are dropped. */
  stop(): void {
    this.kept = null;
    this.end();
  }

  // --- the position ---

  /**
   * Moves the position of the current choice, within 0 and its duration.
   * When the element cannot take it yet (`early`, or its source is not the
   * current choice's, or it lacks the header) the seek is kept and made once
   * the choice's header is read. Returns whether it was kept.
   */
  seek(seconds: number, early: boolean): boolean {
    const target = this.clamp(seconds);
    const own = this.chosen !== null && this.applied?.id === this.chosen.id;
    const ready = own && !(this.audio.hasAttribute("src") && this.audio.readyState < HAVE_METADATA);
    if ((early || !ready) && this.chosen !== null) {
      this.kept = { choice: this.chosen.id, seconds: target };
      return true;
    }
    this.kept = null;
    this.audio.currentTime = target;
    return false;
  }

  /** The position: the kept seek's while the element cannot take it yet, else the element's; never below 0. */
  position(): number {
    if (this.kept !== null && this.kept.choice === this.chosen?.id) return this.kept.seconds;
    const time = this.audio.currentTime;
    return Number.isFinite(time) && time > 0 ? time : 0;
  }

  /** Within 0 and the duration: the element's once it has the current choice's header, else the track's. */
  private clamp(seconds: number): number {
    if (!Number.isFinite(seconds) || seconds <= 0) return 0;
    const own = this.chosen !== null && this.applied?.id === this.chosen.id;
    const element = own && this.audio.readyState >= HAVE_METADATA ? this.audio.duration : NaN;
    const duration = Number.isFinite(element) && element > 0 ? element : (this.chosen?.track.duration ?? 0);
    return duration > 0 ? Math.min(seconds, duration) : seconds;
  }

  private applyKeptSeek(): void {
    const kept = this.kept;
    if (kept === null || this.applied?.id !== kept.choice) return;
    this.kept = null;
    this.audio.currentTime = this.clamp(kept.seconds);
  }

  // --- the watch over a play's start ---

  /** A play of the current choice is asked of the element: it is watched until it starts. */
  begin(): void {
    this.end();
    if (this.chosen === null) return;
    this.watch = {
      choice: this.chosen.id,
      from: null,
      last: this.audio.currentTime,
      bound: undefined,
      counted: 0,
      countedAt: 0,
      stall: undefined,
      poll: this.options.readProgress === undefined ? undefined : setInterval(() => this.pollRead(), READ_POLL_MS),
      read: undefined,
    };
    this.renewBound();
    this.observe();
  }

  /** The play failed or was taken back: nothing is watched. */
  end(): void {
    const watch = this.watch;
    if (watch === null) return;
    clearTimeout(watch.bound);
    clearTimeout(watch.stall);
    clearInterval(watch.poll);
    this.watch = null;
  }

  /** Whether a play is watched (asked for and not yet started). */
  watching(): boolean {
    return this.watch !== null;
  }

  /** The bound starts over. */
  private renewBound(): void {
    const watch = this.watch;
    if (watch === null) return;
    clearTimeout(watch.bound);
    watch.counted = 0;
    watch.countedAt = Date.now();
    this.countBound(watch);
  }

  /** Counts the bound's next step, the last one what remains of it. */
  private countBound(watch: Watch): void {
    const step = Math.min(this.boundStepMs, this.limitMs - watch.counted);
    watch.bound = setTimeout(() => {
      const now = Date.now();
      watch.counted += Math.min(Math.max(now - watch.countedAt, 0), this.boundStepMs * BOUND_STEP_MOST);
      watch.countedAt = now;
      if (watch.counted < this.limitMs) {
        this.countBound(watch);
        return;
      }
      this.end();
      // A paused play is no failed start: the next play is watched anew.
      if (watch.choice !== this.chosen?.id || this.audio.paused) return;
      this.options.onFailure(startFailure(`playback did not start within ${this.limitMs / 1000} s`));
    }, step);
  }

  /** The file is still being read for the element: its bytes growing renew the bound. */
  private pollRead(): void {
    const watch = this.watch;
    if (watch === null) return;
    const read = this.options.readProgress?.(this.audio.src);
    if (read === undefined) return;
    if (watch.read !== undefined && read > watch.read) this.renewBound();
    watch.read = read;
  }

  /** Looks at the position: where the start is measured from, whether it moved on, whether it started. */
  private observe(): void {
    const watch = this.watch;
    if (watch === null || this.audio.seeking || this.audio.readyState < HAVE_METADATA) return;
    // A kept seek (a reload's too) is still to be made: the position is not the play's yet.
    if (this.kept !== null && this.kept.choice === watch.choice) return;
    const time = this.audio.currentTime;
    if (watch.from === null) {
      watch.from = time;
      watch.last = time;
      this.armStall();
      return;
    }
    if (!this.audio.paused && time - watch.from >= STARTED_S) {
      this.end();
      return;
    }
    if (time !== watch.last || watch.stall === undefined) {
      watch.last = time;
      this.armStall();
    }
  }

  private armStall(): void {
    const watch = this.watch;
    if (watch === null) return;
    clearTimeout(watch.stall);
    watch.stall = isStreamed(this.audio.src) ? setTimeout(() => this.stalled(), this.stallMs) : undefined;
  }

  /**
   * The position has not moved on for the stall time: a streamed play that is
   * playing and not seeking is loaded again, to go on from where it stood.
   * Once its reloads are spent, a stall is the player's error at once: the
   * start bound, renewed by each reload's loading, would leave it silent, shown
   * as playing, for that long again.
   */
  private stalled(): void {
    const watch = this.watch;
    if (watch === null) return;
    watch.stall = undefined;
    const audio = this.audio;
    // Paused or seeking: looked at again on the next play or once the seek ends.
    if (watch.choice !== this.chosen?.id || audio.paused || audio.seeking || audio.error !== null) return;
    if (this.applied?.id !== watch.choice) return;
    if (this.reloads >= MAX_RELOADS) {
      this.end();
      this.options.onFailure(startFailure(`playback stood still after ${MAX_RELOADS} reloads`));
      return;
    }
    this.reloads++;
    const reached = audio.currentTime;
    if (reached > 0) this.kept = { choice: watch.choice, seconds: reached };
    watch.from = null;
    audio.load();
    audio.play().catch(() => {
      // A pause or a newer choice meanwhile: nothing to start.
    });
  }
}
