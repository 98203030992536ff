import { useEffect } from "react";
import { subscribe } from "../../lib/native";
import { logAndNotify } from "../../lib/notify";
import { player } from "../../lib/player";
import type { Track } from "../../lib/types";

/** Files handed over by a later launch of the program start playing at once. */
export function PlaybackEvents() {
  useEffect(
    () =>
      subscribe<Track[]>("PlaybackStart", ({ payload }) => {
        if (!Array.isArray(payload) || payload.length === 0) return;
        player.start(payload, payload[0]!.id, { type: "library" }).catch(logAndNotify);
      }),
    [],
  );
  return null;
}
