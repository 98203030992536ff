// A track streamed over HTTP can stall at its very start in the web view:
// its header taken in (metadata, "current data"), the play asked for, and yet
// the position never leaves 0, with no error. The web view's media stack
// copies an HTTP source into an on-disk download buffer and judges from that
// buffer's progress whether enough is there to play. When the whole file
// arrives while the stack is still reading a large header (many megabytes of
// embedded pictures), its last look at the progress can fall short of the
// end, and it never looks again. A fresh load of the same source starts over
// and plays; it can stall the same way, rarely, so it is watched in turn.

/** How long after its metadata a playing source may sit at its start before it is loaded again. */
export const START_STALL_MS = 3000;
/**
 * How many times a stalled source is loaded again. A start that stays stuck
 * after that is the player's to report (its start bound).
 */
export const MAX_RELOADS = 3;

// HTMLMediaElement.HAVE_CURRENT_DATA: the position's data, nothing beyond it.
const HAVE_CURRENT_DATA = 2;

/**
 * Watches the source just given to `audio`, when it is streamed over HTTP:
 * if, `stallMs` after its metadata, a play is under way and it still sits at
 * its start with only the current data, it is loaded again and played, and
 * the new load is watched the same way, at most `MAX_RELOADS` times in all.
 * The watch ends with a newer source, an error, or the position advancing.
 */
export function reloadIfStalled(audio: HTMLAudioElement, stallMs = START_STALL_MS, reloads = 0): void {
  const source = audio.src;
  if (!/^https?:/i.test(source)) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(check, stallMs);
  };
  const advanced = () => {
    if (audio.currentTime > 0) stop();
  };
  const replaced = () => {
    if (audio.src !== source) stop();
  };
  const stop = () => {
    clearTimeout(timer);
    audio.removeEventListener("loadedmetadata", onMetadata);
    audio.removeEventListener("timeupdate", advanced);
    audio.removeEventListener("loadstart", replaced);
    audio.removeEventListener("error", stop);
    audio.removeEventListener("play", onPlay);
  };
  let metadata = false;
  const onMetadata = () => {
    metadata = true;
    arm();
  };
  // A stall found while paused is looked at again once a play is asked for.
  const onPlay = () => {
    if (metadata) arm();
  };
  function check() {
    if (audio.src !== source || audio.error !== null || audio.currentTime > 0 || audio.readyState !== HAVE_CURRENT_DATA) {
      stop();
      return;
    }
    if (audio.paused) return; // `onPlay` arms again
    stop();
    audio.load();
    audio.play().catch(() => {
      // A pause or a newer choice meanwhile: nothing to start.
    });
    if (reloads + 1 < MAX_RELOADS) reloadIfStalled(audio, stallMs, reloads + 1);
  }
  audio.addEventListener("loadedmetadata", onMetadata);
  audio.addEventListener("timeupdate", advanced);
  audio.addEventListener("loadstart", replaced);
  audio.addEventListener("error", stop);
  audio.addEventListener("play", onPlay);
}
