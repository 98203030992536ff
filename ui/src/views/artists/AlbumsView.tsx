import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { TracksList } from "../../components/TracksList";
import { useTracksStatus } from "../../lib/invalidate";
import type { QueueOrigin } from "../../lib/player";
import { configQuery } from "../../lib/queries";
import { useFilteredTrackGroups } from "../../lib/search";
import type { Playlist, TracksGroup } from "../../lib/types";
import { TracksListStatus } from "../library/TracksListStatus";

/** Scrolls the album block labelled `label` to the top, at once; nothing when it is not shown. */
export function scrollToAlbum(label: string): void {
  const encoded = encodeURIComponent(label);
  const block = [...document.querySelectorAll("[data-track-group]")].find(
    (element) => element.getAttribute("data-track-group") === encoded,
  );
  block?.scrollIntoView?.({ block: "start", behavior: "auto" });
}

interface AlbumsViewProps {
  albums: readonly TracksGroup[];
  playlists: readonly Playlist[];
  queueOrigin: QueueOrigin;
  focusedAlbum: string | undefined;
  showArtistInTitle?: boolean;
}

/** Album blocks filtered by the search, scrolled to the focused album; an artist's or the compilations. */
export function AlbumsView({ albums, playlists, queueOrigin, focusedAlbum, showArtistInTitle }: AlbumsViewProps) {
  const { data: config } = useQuery(configQuery);
  const shown = useFilteredTrackGroups(albums);
  useTracksStatus(shown);

  useEffect(() => {
    if (focusedAlbum !== undefined) scrollToAlbum(focusedAlbum);
  }, [focusedAlbum]);

  return (
    <TracksListStatus isLoading={false} tracks={shown}>
      <TracksList
        layout="grouped"
        data={shown}
        tracksDensity={config?.track_view_density ?? "normal"}
        playlists={playlists}
        queueOrigin={queueOrigin}
        showArtistInTitle={showArtistInTitle}
      />
    </TracksListStatus>
  );
}
