import { convertFileSrc, invoke } from "./native";
import { fitCrop, scaledPicture } from "./scaledPicture";

/** The track's cover as an image source (data URL or asset URL), or null. */
export async function getCover(path: string): Promise<string | null> {
  const answer = await invoke<string | null>("plugin:cover|get_cover", { path });
  if (answer === null || answer === undefined) return null;
  if (answer.startsWith("data:")) return answer;
  return convertFileSrc(answer);
}

/** How long the playing track must stay before its cover is asked for. */
export const COVER_SETTLE_MS = 250;

export interface CoverLookup {
  /**
   * Asks for the cover of `path` once no other path has been asked for during
   * `delay` ms (the lookup's own by default); `shown` gets the answer (null
   * for none, or on a failure) unless another path was asked for meanwhile.
   */
  ask(path: string, shown: (cover: string | null) => void, delay?: number): void;
  /** Drops the lookup under way: its answer is not shown. */
  cancel(): void;
}

/**
 * Cover lookups for a track that can change many times a second (the playing
 * track while the user runs through the queue): a cover can be a data URL of
 * tens of megabytes, so only the track that stays is asked for, and a slow
 * answer never brings back an earlier track's picture.
 */
export function settledCover(delay = COVER_SETTLE_MS): CoverLookup {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let asked = 0;
  const cancel = () => {
    clearTimeout(timer);
    timer = undefined;
    asked++;
  };
  return {
    ask(path, shown, wait = delay) {
      cancel();
      const lookup = asked;
      const run = () => {
        timer = undefined;
        void getCover(path)
          .catch(() => null)
          .then((cover) => {
            if (lookup === asked) shown(cover);
          });
      };
      if (wait <= 0) run();
      else timer = setTimeout(run, wait);
    },
    cancel,
  };
}

type CoverListener = (path: string, cover: string | null) => void;

/**
 * The playing track's cover, looked up once for everything that shows it (the
 * playing bar, the media session, a notification): a cover can be a data URL
 * of tens of megabytes, so each track that stays is asked for once, a track
 * the user runs past is not asked for at all, and a slow answer for a track
 * already passed reaches no one.
 */
export class PlayingCover {
  // The playing track's path (null: none).
  private path: string | null = null;
  // The last answer, kept for the same track coming back and shown (by the
  // bar) until the next track's own answer arrives.
  private known: { path: string; cover: string | null } | null = null;
  // Asks only for a track that stays, and drops the answer for one passed meanwhile.
  private readonly lookup: CoverLookup;
  private readonly listeners = new Set<CoverListener>();
  // Who waits for the playing track's answer.
  private waiting: ((cover: string | null) => void)[] = [];

  constructor(delay = COVER_SETTLE_MS) {
    this.lookup = settledCover(delay);
  }

  /**
   * The playing track is now `path`. A changed track is asked for once it has
   * stayed the lookup's delay; the first after none at once.
   */
  follow(path: string | null): void {
    if (path === this.path) return;
    const idle = this.path === null;
    this.path = path;
    this.lookup.cancel();
    // Whoever waits for a track that is no longer playing gets no cover.
    this.answer(null);
    if (path === null) {
      this.known = null;
      return;
    }
    if (this.known?.path === path) {
      this.publish(path, this.known.cover);
      return;
    }
    const shown = (cover: string | null) => {
      this.known = { path, cover };
      this.publish(path, cover);
    };
    this.lookup.ask(path, shown, idle ? 0 : undefined);
  }

  /**
   * The cover of `path` once it is known; null when there is none, or when
   * `path` is not (or no longer) the playing track's.
   */
  coverOf(path: string): Promise<string | null> {
    if (path !== this.path) return Promise.resolve(null);
    if (this.known?.path === path) return Promise.resolve(this.known.cover);
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  /** The cover to show: the last one known, until the playing track's own arrives. */
  readonly shown = (): string | null => this.known?.cover ?? null;

  /** Calls `listener` with each cover that becomes known; returns the unsubscription. */
  readonly subscribe = (listener: CoverListener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private publish(path: string, cover: string | null): void {
    this.answer(cover);
    for (const listener of [...this.listeners]) listener(path, cover);
  }

  private answer(cover: string | null): void {
    const waiting = this.waiting;
    this.waiting = [];
    for (const resolve of waiting) resolve(cover);
  }
}

/** Longest cover text handed to the desktop's media controls as it is. */
export const MAX_SESSION_ARTWORK = 256 * 1024;
/** Largest side of a cover handed to the desktop's media controls as it is. */
export const SESSION_ARTWORK_SIDE = 512;

/**
 * The cover as the media session's artwork. The web view sends the artwork's
 * URL over D-Bus with every change of the session, so a data URL of tens of
 * megabytes would hold up the page each time; and it decodes the picture and
 * keeps it for as long as the session describes the track (after a stop too),
 * so a scan of tens of megapixels would hold hundreds of megabytes. A cover
 * larger in either way is drawn down to a small JPEG; one this page cannot draw
 * down goes as it is when its text is short, else there is no artwork.
 */
export function sessionArtwork(cover: string): Promise<string | null> {
  // The same track loaded again (repeat, previous) is not decoded again.
  if (lastArtwork?.cover !== cover) lastArtwork = { cover, small: artworkOf(cover) };
  return lastArtwork.small;
}

let lastArtwork: { cover: string; small: Promise<string | null> } | undefined;

async function artworkOf(cover: string): Promise<string | null> {
  const short = cover.length <= MAX_SESSION_ARTWORK;
  let small = false;
  const bitmap = await scaledPicture(cover, (w, h) => {
    small = Math.max(w, h) <= SESSION_ARTWORK_SIDE;
    return fitCrop(w, h, SESSION_ARTWORK_SIDE);
  });
  if (bitmap === null) return short ? cover : null;
  try {
    if (small && short) return cover;
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const context = canvas.getContext("2d");
    if (context === null) return null;
    context.drawImage(bitmap, 0, 0);
    const drawn = canvas.toDataURL("image/jpeg", 0.85);
    return drawn.startsWith("data:image/") && drawn.length <= MAX_SESSION_ARTWORK ? drawn : null;
  } catch {
    return null;
  } finally {
    bitmap.close();
  }
}
