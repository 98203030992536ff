// The page's one player: a single audio element, the play queue with its
// cursor and origin, the repeat and shuffle modes and the audio settings.
// Views drive playback only through its operations and observe it only
// through its events and its state snapshot.
import { useCallback, useSyncExternalStore } from "react";
import { ConfigBridge } from "./config";
import { PlayingCover, sessionArtwork } from "./cover";
import { logger } from "./logger";
import { convertFileSrc, getStreamServerUrl, openPlayableFile, playableFileProgress, releasePlayableFile } from "./native";
import { errorMessage, logAndNotify } from "./notify";
import { playableBlob } from "./playable";
import { ELEMENT_SETTLE_LIMIT_MS, SourceLoader } from "./sourceLoader";
import { PlayStart } from "./playStart";
import type { Repeat, Track } from "./types";

export type QueueOrigin =
  | { type: "library" }
  | { type: "playlist"; playlistID: string }
  | { type: "artist"; artistID: string }
  | { type: "compilations" }
  | { type: "file_associations" };

export interface PlayerState {
  queue: Track[];
  queueCursor: number | null;
  queueOrigin: QueueOrigin | null;
  repeat: Repeat;
  shuffle: boolean;
  volume: number;
  muted: boolean;
  isPaused: boolean;
}

export interface PlayerEventMap {
  play: [];
  pause: [];
  ended: [];
  /** The element failed on the current choice's source: the error and the track it was for. */
  error: [MediaError, Track | null];
  timeupdate: [number];
  loadstart: [];
  trackChange: [Track];
  stop: [];
  stateChange: [PlayerState];
}

type PlayerEvent = keyof PlayerEventMap;
type Listener<E extends PlayerEvent> = (...args: PlayerEventMap[E]) => void;

export const NO_SOURCE_ERROR = "Trying to play a track but no audio.src is defined";

/** Below this position `previous` goes to the previous entry; from it on it restarts the track. */
const RESTART_THRESHOLD = 5;
const VOLUME_SAVE_DELAY = 500;
const MIN_RATE = 0.5;
const MAX_RATE = 5;
const REPEAT_CYCLE: Record<Repeat, Repeat> = { None: "All", All: "One", One: "None" };
export { START_LIMIT_MS } from "./playStart";

/** The slider curve: a slider position p (0 to 1) gives the volume p^2.5. */
export const VOLUME_EXPONENT = 2.5;
export const sliderToVolume = (position: number): number => position ** VOLUME_EXPONENT;
export const volumeToSlider = (volume: number): number => volume ** (1 / VOLUME_EXPONENT);

export function isValidPlaybackRate(rate: number): boolean {
  return !Number.isNaN(rate) && rate >= MIN_RATE && rate <= MAX_RATE;
}

/** A volume the element accepts: values outside 0..1 are clamped, anything unusable is full volume. */
function sanitizeVolume(value: unknown): number {
  const volume = typeof value === "number" ? value : Number(value);
  if (!Number.isFinite(volume)) return 1;
  return Math.min(1, Math.max(0, volume));
}

/**
 * The stored volume the player starts with: a number from 0 to 1, else full
 * volume, as the native side reads config.toml. A NaN or an infinity reaches
 * the page as null, which as a number would be 0: a player that starts silent.
 */
function storedVolume(value: unknown): number {
  return typeof value === "number" && value >= 0 && value <= 1 ? value : 1;
}

/** The stored playback rate the player starts with: a rate it accepts, else 1 (null included). */
function storedPlaybackRate(value: unknown): number {
  return typeof value === "number" && isValidPlaybackRate(value) ? value : 1;
}

function sanitizeRepeat(value: unknown): Repeat {
  return value === "All" || value === "One" ? value : "None";
}

/**
 * The list with the entry at `index` first and the others in uniformly random
 * order (Fisher-Yates from the end).
 */
export function shuffleKeepingFirst<T>(list: readonly T[], index: number, random: () => number = Math.random): T[] {
  const rest = [...list];
  const [first] = rest.splice(index, 1);
  for (let i = rest.length; i > 0; i--) {
    const j = Math.floor(random() * i);
    const swap = rest[i - 1]!;
    rest[i - 1] = rest[j]!;
    rest[j] = swap;
  }
  return first === undefined ? rest : [first, ...rest];
}

function debounce<A extends unknown[]>(fn: (...args: A) => void, wait: number): (...args: A) => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return (...args: A) => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      fn(...args);
    }, wait);
  };
}

/** The element's source for a track: the stream server when it runs, else the file through the asset protocol. */
export function trackSource(track: Track): string {
  const server = getStreamServerUrl();
  if (server === undefined || server === null) return convertFileSrc(track.path);
  return `${server}/stream?track_id=${encodeURIComponent(track.id)}`;
}

/**
 * The element's source for a local file, or null when the asset protocol does
 * not answer with it: the file opened for the element by the program's
 * web-process extension where it is there (the reason it could not is logged),
 * else the file fetched through the asset protocol into a blob.
 */
async function localFileSource(path: string, url: string, signal: AbortSignal): Promise<string | null> {
  const opened = openPlayableFile(path);
  if (opened !== undefined) {
    try {
      return await opened;
    } catch (error) {
      if (signal.aborted) throw error;
      logger.warn(`Cannot open ${JSON.stringify(path)} for playing: ${errorMessage(error)}`);
    }
  }
  const response = await fetch(url, { signal });
  if (!response.ok) return null;
  const bytes = new Uint8Array(await response.arrayBuffer());
  return URL.createObjectURL(playableBlob(bytes, response.headers.get("Content-Type") ?? ""));
}

/**
 * The web view's media pipeline cannot open the asset protocol's URLs, so a
 * local file is opened for the element (or read into a blob), which it plays
 * and seeks in. When the file cannot be had the element gets the asset URL
 * itself and reports the unplayable source as a media error. Rejects when
 * `signal` aborts the read.
 */
async function fileSource(path: string, url: string, signal: AbortSignal): Promise<string> {
  try {
    return (await localFileSource(path, url, signal)) ?? url;
  } catch (error) {
    if (signal.aborted) throw error;
    return url;
  }
}

/** Gives back a source made for a local file: a blob's URL, or an opened file's (other sources hold nothing). */
function dropLocalSource(source: string): void {
  if (source.startsWith("blob:")) URL.revokeObjectURL(source);
  else if (source.startsWith("data:")) releasePlayableFile(source);
}

/**
 * Resolves when the element has taken in its new source: its metadata is
 * there, or it failed. Its media pipeline has read the file's header by then
 * (large embedded pictures included), the costly part of a source.
 */
function elementTakesIn(audio: HTMLAudioElement): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      audio.removeEventListener("loadedmetadata", done);
      audio.removeEventListener("error", done);
      resolve();
    };
    audio.addEventListener("loadedmetadata", done);
    audio.addEventListener("error", done);
  });
}

const isDomError = (error: unknown, name: string) =>
  typeof error === "object" && error !== null && (error as { name?: unknown }).name === name;

/**
 * Whether a refused play request is no failure to report: a newer load or a
 * pause replaced it (AbortError), or the element cannot play its source
 * (NotSupportedError with the element's own error), which the element's error
 * event reports in words the user understands.
 */
function isAnsweredElsewhere(error: unknown, audio: HTMLAudioElement): boolean {
  return isDomError(error, "AbortError") || (isDomError(error, "NotSupportedError") && audio.error !== null);
}

export interface PlayerOptions {
  audio?: HTMLAudioElement;
  random?: () => number;
  /** How long quick choices must pause before the last one that waited starts (see `SourceLoader`). */
  quietMs?: number;
  /** How long a play may show no sign of life before it fails (see `START_LIMIT_MS`). */
  startLimitMs?: number;
  /** How long a streamed play may stand still before it is loaded again (see `STALL_MS`). */
  stallMs?: number;
}

const describeError = (error: MediaError) => `media error ${error.code}${error.message ? ` (${error.message})` : ""}`;

export class Player {
  readonly audio: HTMLAudioElement;
  private queue: Track[] = [];
  private oldQueue: Track[] = [];
  private queueCursor: number | null = null;
  private queueOrigin: QueueOrigin | null = null;
  private repeat: Repeat;
  private shuffle: boolean;
  private state: PlayerState | null = null;
  private readonly random: () => number;
  // The element's sources, one at a time: quick choices are coalesced into the last.
  private readonly sources: SourceLoader<string>;
  // The play waiting for the chosen track's source to reach the element (0: none).
  private playRequests = 0;
  private waitingPlay = 0;
  // The choice of a track and whether the element has its source, its kept
  // seek, and the watch over a play until it has started.
  private readonly playStart: PlayStart;
  private readonly listeners = new Map<PlayerEvent, Set<(...args: never[]) => void>>();
  /** The playing track's cover, looked up once for the bar, the media session and a notification. */
  readonly cover = new PlayingCover();
  readonly saveVolumeDebounced = debounce((volume: number) => {
    ConfigBridge.set("audio_volume", volume).catch((error) => logAndNotify(error));
  }, VOLUME_SAVE_DELAY);

  constructor({ audio, random, quietMs, startLimitMs, stallMs }: PlayerOptions = {}) {
    this.audio = audio ?? new Audio();
    this.playStart = new PlayStart(this.audio, {
      limitMs: startLimitMs,
      stallMs,
      readProgress: playableFileProgress,
      onFailure: (error) => this.failed(error),
    });
    this.sources = new SourceLoader<string>(dropLocalSource, ELEMENT_SETTLE_LIMIT_MS, quietMs);
    this.random = random ?? Math.random;

    const rate = ConfigBridge.getInitial("audio_playback_rate");
    const volume = ConfigBridge.getInitial("audio_volume");
    const muted = ConfigBridge.getInitial("audio_muted");
    const playbackRate = storedPlaybackRate(rate);
    this.audio.defaultPlaybackRate = playbackRate;
    this.audio.playbackRate = playbackRate;
    this.audio.volume = storedVolume(volume);
    this.audio.muted = muted === true;
    this.repeat = sanitizeRepeat(ConfigBridge.getInitial("audio_repeat"));
    this.shuffle = ConfigBridge.getInitial("audio_shuffle") === true;

    // Bound once so every operation can be handed out as a callback.
    for (const name of Object.getOwnPropertyNames(Player.prototype)) {
      const value = (this as unknown as Record<string, unknown>)[name];
      if (name !== "constructor" && typeof value === "function") {
        Object.defineProperty(this, name, { value: (value as (...args: unknown[]) => unknown).bind(this) });
      }
    }

    this.audio.addEventListener("play", () => {
      this.emit("play");
      this.emitStateChange();
    });
    this.audio.addEventListener("pause", () => {
      this.emit("pause");
      this.emitStateChange();
    });
    this.audio.addEventListener("ended", () => {
      this.emit("ended");
      this.next().catch((error) => logAndNotify(error));
    });
    this.audio.addEventListener("error", () => {
      const error = this.audio.error;
      if (error) this.failed(error);
    });
    this.audio.addEventListener("timeupdate", () => this.emit("timeupdate", this.getCurrentTime()));
    this.audio.addEventListener("loadstart", () => this.emit("loadstart"));
    this.audio.addEventListener("volumechange", () => this.emitStateChange());
    this.on("stateChange", () => this.cover.follow(this.getTrack()?.path ?? null));
    this.connectMediaSession();
  }

  /**
   * Hands the desktop's media controls (media keys, the shell's player
   * widget) the playing track and the basic transport actions, when the web
   * view offers a media session.
   */
  private connectMediaSession(): void {
    const session = typeof navigator === "undefined" ? undefined : navigator.mediaSession;
    if (!session) return;
    this.audio.addEventListener("play", () => {
      session.playbackState = "playing";
    });
    this.audio.addEventListener("pause", () => {
      session.playbackState = "paused";
    });
    // Every load, the same source again included; the metadata stays after a stop.
    // The artwork is the playing track's shared cover, which is asked only for
    // a track that stays: passing tracks of quick choices show without it.
    let loads = 0;
    this.audio.addEventListener("loadstart", () => {
      if (typeof MediaMetadata === "undefined") return;
      const track = this.getTrack();
      if (track === null) return;
      const load = ++loads;
      const metadata = (artwork: MediaImage[]) =>
        new MediaMetadata({ title: track.title, artist: track.artists.join(", "), album: track.album, artwork });
      session.metadata = metadata([]);
      // A later load describes its own track: a slow answer must not bring back an earlier one.
      void this.cover.coverOf(track.path).then((found) => {
        if (found === null || load !== loads) return;
        void sessionArtwork(found).then((src) => {
          if (src !== null && load === loads) session.metadata = metadata([{ src }]);
        });
      });
    });
    const reported = (action: () => Promise<void>) => () => void action().catch((error) => logAndNotify(error));
    const handlers: [MediaSessionAction, MediaSessionActionHandler][] = [
      ["play", reported(this.play)],
      ["pause", () => this.pause()],
      ["previoustrack", reported(this.previous)],
      ["nexttrack", reported(this.next)],
    ];
    for (const [action, handler] of handlers) {
      try {
        session.setActionHandler(action, handler);
      } catch {
        // An action this web view does not know: the others still work.
      }
    }
  }

  // --- events ---

  on<E extends PlayerEvent>(event: E, listener: Listener<E>): void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener as (...args: never[]) => void);
  }

  off<E extends PlayerEvent>(event: E, listener: Listener<E>): void {
    this.listeners.get(event)?.delete(listener as (...args: never[]) => void);
  }

  emit<E extends PlayerEvent>(event: E, ...args: PlayerEventMap[E]): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) (listener as Listener<E>)(...args);
  }

  // --- playback ---

  async play(): Promise<void> {
    // Only a source still on its way to the element is waited for: otherwise
    // the element is asked at once, within the user's gesture, which the web
    // view's autoplay rules look for.
    let waited = false;
    if (this.sources.waiting()) {
      // A second play while one waits is a play/pause: the web view sends a
      // media key's or the desktop's PlayPause as "play" because the element
      // is paused during the read, and the file would start by itself.
      if (this.waitingPlay !== 0) {
        this.pause();
        return;
      }
      const request = ++this.playRequests;
      this.waitingPlay = request;
      // Shown as playing while the file is read, so a pause can take it back.
      this.emitStateChange();
      await this.sources.ready();
      // A pause, a stop or a newer choice meanwhile wins over this play.
      if (this.waitingPlay !== request) return;
      this.waitingPlay = 0;
      waited = true;
    }
    try {
      if (!this.audio.src) throw new Error(NO_SOURCE_ERROR);
      if (this.audio.paused) this.playStart.begin();
      await this.audio.play();
    } catch (error) {
      if (this.audio.paused) this.playStart.end();
      // The snapshot showed the waiting play: it shows the element again.
      if (waited && this.audio.paused) this.emitStateChange();
      if (isAnsweredElsewhere(error, this.audio)) return;
      throw error;
    }
  }

  /** Pauses the element, and takes back a play still waiting for its file. */
  pause(): void {
    const waiting = this.waitingPlay !== 0;
    this.waitingPlay = 0;
    this.audio.pause();
    if (waiting) this.emitStateChange();
  }

  async playPause(): Promise<void> {
    try {
      if (this.isPaused() && this.queue.length > 0) await this.play();
      else this.pause();
    } catch (error) {
      logAndNotify(error);
    }
  }

  stop(): void {
    this.waitingPlay = 0;
    // A choice still on its way never reaches the element, and its read file is given back.
    this.sources.cancel();
    this.playStart.stop();
    this.audio.pause();
    this.queue = [];
    this.queueCursor = null;
    this.queueOrigin = null;
    this.emit("stop");
    this.emitStateChange();
  }

  async start(tracks: Track[], id: string | null | undefined, origin: QueueOrigin): Promise<void> {
    if (tracks.length === 0) return;
    const chosen = id ?? tracks[0]!.id;
    const index = tracks.findIndex((track) => track.id === chosen);
    if (index === -1) return;

    this.queue = [...tracks];
    this.queueCursor = index;
    this.oldQueue = [...tracks];
    if (this.shuffle) {
      this.queue = shuffleKeepingFirst(this.queue, index, this.random);
      this.queueCursor = 0;
    }
    this.queueOrigin = origin;
    this.setTrack(this.queue[this.queueCursor]!);
    try {
      await this.play();
    } catch (error) {
      logAndNotify(error);
    }
  }

  async startFromQueue(index: number): Promise<void> {
    const track = this.queue[index];
    if (index < 0 || track === undefined) return;
    await this.load(index);
  }

  async next(): Promise<void> {
    if (this.queueCursor === null) return;
    let target: number;
    if (this.repeat === "One") target = this.queueCursor;
    else if (this.repeat === "All" && this.queueCursor === this.queue.length - 1) target = 0;
    else target = this.queueCursor + 1;
    if (this.queue[target] === undefined) {
      this.stop();
      return;
    }
    await this.load(target);
  }

  async previous(): Promise<void> {
    if (this.queueCursor === null) return;
    const target = this.getCurrentTime() >= RESTART_THRESHOLD ? this.queueCursor : this.queueCursor - 1;
    if (target < 0 || this.queue[target] === undefined) {
      this.stop();
      return;
    }
    await this.load(target);
  }

  private async load(index: number): Promise<void> {
    this.queueCursor = index;
    this.setTrack(this.queue[index]!);
    await this.play();
  }

  setTrack(track: Track): void {
    this.loadTrack(track);
    this.emitStateChange();
  }

  /**
   * Gives the element the track's source: every road that changes the track
   * comes here. The source loader lets only the newest of quick choices
   * reach the element, one at a time (see `SourceLoader`).
   */
  private loadTrack(track: Track): void {
    // Setting a source, even the same one, makes the element load it from the start.
    const source = trackSource(track);
    // A play waiting for an older choice no longer has anything to play, nor a seek a place to go.
    const choice = this.playStart.choose(track);
    this.waitingPlay = 0;
    const apply = (chosen: string) => {
      this.playStart.given(choice, track);
      this.audio.src = chosen;
      return elementTakesIn(this.audio);
    };
    if (source.startsWith("asset:")) {
      void this.sources.load({
        open: (signal) => {
          // What played before stops now, not when the new file has been read,
          // and the position shows the new track's start meanwhile.
          this.silence();
          return fileSource(track.path, source, signal);
        },
        apply,
      });
    } else {
      void this.sources.load({ open: () => source, apply });
    }
    // Waiting behind a load under way: what plays there stops now.
    if (this.sources.waiting()) this.audio.pause();
    // The element sends no time of its own for a new source until it has read
    // its header: the new track shows its start now, not where the last one was.
    this.emit("timeupdate", this.getCurrentTime());
    this.emit("trackChange", track);
  }

  /** Takes the element's source away: it stops, its position reads 0 (shown since the choice). */
  private silence(): void {
    this.sources.releaseApplied();
    this.playStart.released();
    this.audio.pause();
    if (this.audio.hasAttribute("src")) {
      this.audio.removeAttribute("src");
      this.audio.load();
    }
  }

  /**
   * Moves the position. Before the element has read the chosen track's header
   * (its source may still be on its way) the seek is kept and made once it
   * has: the web view's pipeline, asked to seek while it starts, can stay
   * frozen at that position. The position stays within 0 and the track's
   * duration.
   */
  setCurrentTime(seconds: number): void {
    // A kept seek is shown at once; the element reports a seek it makes itself.
    if (this.playStart.seek(seconds, this.sources.waiting())) this.emit("timeupdate", this.getCurrentTime());
  }

  /** The element's position, or the kept seek's while the element cannot take it yet; never below 0. */
  getCurrentTime(): number {
    return this.playStart.position();
  }

  /**
   * An element error belongs to the source that raised it. Only the current
   * choice's own error is the player's `error`; the error of a source a newer
   * choice has replaced or is about to replace is logged, naming its file,
   * and the newer choice goes on.
   */
  private failed(error: MediaError): void {
    const owner = this.playStart.owner();
    if (owner === null || !owner.current || this.sources.waiting()) {
      const file = owner === null ? "a replaced source" : JSON.stringify(owner.track.path);
      logger.warn(`Cannot play ${file}: ${describeError(error)}; a newer choice took its place`);
      return;
    }
    this.playStart.end();
    this.emit("error", error, owner.track);
  }

  getTrack(): Track | null {
    return this.queueCursor === null ? null : (this.queue[this.queueCursor] ?? null);
  }

  // --- queue ---

  addToQueue(tracks: Track[]): void {
    this.queue = [...this.queue, ...tracks];
    if (this.queueCursor === null && tracks.length > 0) this.becomeCurrent(0);
    this.emitStateChange();
  }

  addNextInQueue(tracks: Track[]): void {
    if (this.queueCursor === null) {
      this.queue = [...tracks];
      if (tracks.length > 0) this.becomeCurrent(0);
    } else {
      const at = this.queueCursor + 1;
      this.queue = [...this.queue.slice(0, at), ...tracks, ...this.queue.slice(at)];
    }
    this.emitStateChange();
  }

  /**
   * A queue that had no current entry gets one: it is also loaded (not
   * played), so a following play starts the entry the state shows rather than
   * whatever source the element kept from before.
   */
  private becomeCurrent(index: number): void {
    this.queueCursor = index;
    this.loadTrack(this.queue[index]!);
  }

  removeFromQueue(index: number): void {
    if (this.queueCursor === null) return;
    const at = this.queueCursor + index + 1;
    if (index < 0 || at >= this.queue.length) return;
    this.queue = this.queue.filter((_, i) => i !== at);
    this.emitStateChange();
  }

  clearQueue(): void {
    if (this.queueCursor === null) return;
    this.queue = this.queue.slice(0, this.queueCursor + 1);
    this.emitStateChange();
  }

  setQueue(tracks: Track[]): void {
    this.queue = [...tracks];
    this.emitStateChange();
  }

  getQueue(): Track[] {
    return [...this.queue];
  }

  getQueueCursor(): number | null {
    return this.queueCursor;
  }

  getQueueOrigin(): QueueOrigin | null {
    return this.queueOrigin;
  }

  // --- modes and audio settings ---

  async toggleShuffle(): Promise<void> {
    const shuffle = !this.shuffle;
    if (this.queueCursor !== null) {
      const current = this.queue[this.queueCursor];
      if (shuffle) {
        this.oldQueue = [...this.queue];
        this.queue = shuffleKeepingFirst(this.queue, this.queueCursor, this.random);
        this.queueCursor = 0;
      } else {
        this.queue = [...this.oldQueue];
        const index = current === undefined ? -1 : this.queue.findIndex((track) => track.id === current.id);
        if (index !== -1) {
          this.queueCursor = index;
        } else if (current !== undefined) {
          // The playing track was added while shuffle was on, so the saved
          // order lacks it: keep it current, ahead of the saved order.
          this.queue.unshift(current);
          this.queueCursor = 0;
        } else {
          this.queueCursor = this.queue.length > 0 ? 0 : null;
        }
      }
    }
    this.shuffle = shuffle;
    this.emitStateChange();
    await ConfigBridge.set("audio_shuffle", shuffle);
  }

  async toggleRepeat(): Promise<void> {
    this.repeat = REPEAT_CYCLE[this.repeat];
    this.emitStateChange();
    await ConfigBridge.set("audio_repeat", this.repeat);
  }

  getShuffle(): boolean {
    return this.shuffle;
  }

  getRepeat(): Repeat {
    return this.repeat;
  }

  setVolume(volume: number): void {
    const value = sanitizeVolume(volume);
    this.audio.volume = value;
    this.emitStateChange();
    this.saveVolumeDebounced(value);
  }

  getVolume(): number {
    return this.audio.volume;
  }

  async toggleMute(): Promise<void> {
    this.audio.muted = !this.audio.muted;
    this.emitStateChange();
    await ConfigBridge.set("audio_muted", this.audio.muted);
  }

  async unmute(): Promise<void> {
    this.audio.muted = false;
    this.emitStateChange();
    await ConfigBridge.set("audio_muted", false);
  }

  isMuted(): boolean {
    return this.audio.muted;
  }

  /** Paused, unless a play is waiting for its file to be read. */
  isPaused(): boolean {
    return this.audio.paused && this.waitingPlay === 0;
  }

  /** Accepts a number or the text of one (as typed in a field); anything outside 0.5..5 resets to 1. */
  async setPlaybackRate(rate: number | string | null): Promise<void> {
    const value = typeof rate === "string" ? (rate.trim() === "" ? NaN : Number(rate)) : (rate ?? NaN);
    const valid = isValidPlaybackRate(value);
    const applied = valid ? value : 1;
    this.audio.defaultPlaybackRate = applied;
    this.audio.playbackRate = applied;
    this.emitStateChange();
    await ConfigBridge.set("audio_playback_rate", valid ? value : null);
  }

  getPlaybackRate(): number {
    return this.audio.playbackRate;
  }

  // --- state ---

  getState(): PlayerState {
    if (this.state === null) {
      this.state = {
        queue: [...this.queue],
        queueCursor: this.queueCursor,
        queueOrigin: this.queueOrigin,
        repeat: this.repeat,
        shuffle: this.shuffle,
        volume: this.audio.volume,
        muted: this.audio.muted,
        isPaused: this.isPaused(),
      };
    }
    return this.state;
  }

  emitStateChange(): void {
    this.state = null;
    this.emit("stateChange", this.getState());
  }
}

function createPlayer(): Player {
  const instance = new Player();
  (window as unknown as { __QUORVEL_PLAYER?: Player }).__QUORVEL_PLAYER = instance;
  return instance;
}

export const player = createPlayer();

function subscribeState(onChange: () => void): () => void {
  player.on("stateChange", onChange);
  return () => player.off("stateChange", onChange);
}

/**
 * The selector's view of the player's snapshot, re-read on every state
 * change. The selector must return a value taken from the snapshot (or a
 * primitive), not a new object, so that an unchanged answer renders nothing.
 */
export function usePlayerState<T>(selector: (state: PlayerState) => T): T {
  const read = useCallback(() => selector(player.getState()), [selector]);
  return useSyncExternalStore(subscribeState, read, read);
}

const selectPlayingTrack = (state: PlayerState): Track | null =>
  state.queueCursor === null ? null : (state.queue[state.queueCursor] ?? null);

/** The track the player is on, or null when nothing is queued. */
export function usePlayingTrack(): Track | null {
  return usePlayerState(selectPlayingTrack);
}
