import { useEffect } from "react";
import { useNavigate } from "@tanstack/react-router";
import { ConfigBridge } from "../../lib/config";
import { invoke, WINDOW_LABEL } from "../../lib/native";
import { logger } from "../../lib/logger";
import { logAndNotify } from "../../lib/notify";
import { player, usePlayerState, type PlayerState } from "../../lib/player";
import { toasts, type ToastType } from "../../lib/toasts";
import type { Track } from "../../lib/types";
import { navigateToQueueOrigin } from "../../routes/navigation";

/** What the user is told when the audio element fails, by MediaError code (English in every language). */
export const MEDIA_ERROR_TOASTS: Record<number, { type: ToastType; title: string }> = {
  1: { type: "warning", title: "The video playback was aborted." },
  3: { type: "danger", title: "The audio playback was aborted due to a corruption problem." },
  4: {
    type: "danger",
    title: "The track file could not be found. It may be due to a file move or an unmounted partition.",
  },
};
export const UNKNOWN_MEDIA_ERROR = { type: "danger", title: "An unknown error occurred." } as const;

export const mediaErrorToast = (code: number) => MEDIA_ERROR_TOASTS[code] ?? UNKNOWN_MEDIA_ERROR;

const isMinimized = () => invoke<boolean>("plugin:window|is_minimized", { label: WINDOW_LABEL });
const isFocused = () => invoke<boolean>("plugin:window|is_focused", { label: WINDOW_LABEL });

/** A window query whose failure is reported and answers "unknown" (undefined). */
async function reported(query: () => Promise<boolean>): Promise<boolean | undefined> {
  try {
    return await query();
  } catch (error) {
    logAndNotify(error);
    return undefined;
  }
}

/** The desktop notification for a track; delivery is neither awaited nor reported. */
export function notifyTrack(track: Track, icon: string | null): void {
  const options: NotificationOptions = { body: `${track.artists.join(", ")}\n${track.album}`, silent: true };
  if (icon !== null) options.icon = icon;
  try {
    new Notification(track.title, options);
  } catch {
    // No notifications in this web view.
  }
}

/** On every start or resume: a notification while the window is minimised and unfocused, when switched on. */
async function onPlay(): Promise<void> {
  const track = player.getTrack();
  let enabled: boolean;
  try {
    enabled = (await ConfigBridge.get("notifications")) === true;
  } catch {
    return;
  }
  const minimized = await reported(isMinimized);
  const focused = await reported(isFocused);
  // An unknown minimised state shows nothing; an unknown focus does not prevent it.
  if (track === null || !enabled || focused === true || minimized !== true) return;
  // The playing track's one lookup; a track passed meanwhile is notified without a cover.
  notifyTrack(track, await player.cover.coverOf(track.path));
}

/**
 * The element cannot play the current choice's track: playback stops, the
 * user gets the one message, the log names the file that failed (the player
 * says which; a passed-over choice's error never comes here).
 */
function onError(error: MediaError, track: Track | null): void {
  player.stop();
  const toast = mediaErrorToast(error.code);
  const detail = error.message ? ` (${error.message})` : "";
  logger.error(`Cannot play ${!track ? "the current track" : JSON.stringify(track.path)}: media error ${error.code}${detail}`);
  toasts.add({ ...toast });
}

const selectOrigin = (state: PlayerState) => state.queueOrigin;

/** Error messages, notifications and following the playing track, from the player's events. */
export function PlayerEvents() {
  const navigate = useNavigate();
  // Each handler keeps the origin it was made with: at the end of the queue
  // the player has already cleared it when the follow step runs.
  const origin = usePlayerState(selectOrigin);

  useEffect(() => {
    const onEnded = async () => {
      let focused: boolean;
      let follow: boolean;
      try {
        focused = await isFocused();
        follow = (await ConfigBridge.get("audio_follow_playing_track")) === true;
      } catch {
        return;
      }
      if (follow && !focused) navigateToQueueOrigin(origin, navigate);
    };
    const play = () => void onPlay();
    const ended = () => void onEnded();
    player.on("play", play);
    player.on("error", onError);
    player.on("ended", ended);
    return () => {
      player.off("play", play);
      player.off("error", onError);
      player.off("ended", ended);
    };
  }, [origin, navigate]);

  return null;
}
