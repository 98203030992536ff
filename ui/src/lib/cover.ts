import { convertFileSrc, invoke } from "./native";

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

/** Largest cover handed to the desktop's media controls as it is. */
export const MAX_SESSION_ARTWORK = 256 * 1024;
const SESSION_ARTWORK_SIDE = 512;

/**
 * The cover as the media session's artwork: the web view sends the artwork's
 * URL over D-Bus with every change of the session, so a data URL of tens of
 * megabytes would hold up the page each time. A large one is drawn down to a
 * small JPEG; null when that cannot be done.
 */
export async function sessionArtwork(cover: string): Promise<string | null> {
  if (cover.length <= MAX_SESSION_ARTWORK) return cover;
  try {
    const image = new Image();
    image.src = cover;
    await image.decode();
    const scale = Math.min(1, SESSION_ARTWORK_SIDE / Math.max(image.naturalWidth, image.naturalHeight));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
    canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
    const context = canvas.getContext("2d");
    if (context === null) return null;
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    const small = canvas.toDataURL("image/jpeg", 0.85);
    return small.startsWith("data:image/") && small.length <= MAX_SESSION_ARTWORK ? small : null;
  } catch {
    return null;
  }
}
