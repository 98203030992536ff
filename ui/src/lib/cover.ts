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
