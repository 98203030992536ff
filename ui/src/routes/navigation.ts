import type { UseNavigateResult } from "@tanstack/react-router";
import type { QueueOrigin } from "../lib/player";

/**
 * Where an album artist's albums are shown. An empty name is a valid album
 * artist (the track editor can store one) but cannot stand in a path segment,
 * so it has a route of its own.
 */
export function artistLink(artistID: string) {
  return artistID === ""
    ? ({ to: "/artists/presets/unnamed" } as const)
    : ({ to: "/artists/$artistID", params: { artistID } } as const);
}

/** Opens the view the playing queue was started from, scrolled to the playing track. */
export function navigateToQueueOrigin(origin: QueueOrigin | null, navigate: UseNavigateResult<string>): void {
  if (origin === null) return;
  const search = { jump_to_playing_track: true } as const;
  switch (origin.type) {
    case "library":
      void navigate({ to: "/library", search, replace: true });
      break;
    case "playlist":
      void navigate({ to: "/playlists/$playlistID", params: { playlistID: origin.playlistID }, search, replace: true });
      break;
    case "artist":
      void navigate({ ...artistLink(origin.artistID), search, replace: true });
      break;
    case "compilations":
      void navigate({ to: "/artists/presets/compilations", search, replace: true });
      break;
    case "file_associations":
      break;
  }
}
