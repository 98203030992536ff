import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { getRouteApi } from "@tanstack/react-router";
import { TracksList } from "../../components/TracksList";
import { View } from "../../components/widgets";
import { useTracksStatus } from "../../lib/invalidate";
import { logAndNotify } from "../../lib/notify";
import type { QueueOrigin } from "../../lib/player";
import { allTracksQuery, configQuery } from "../../lib/queries";
import { useFilteredTracks } from "../../lib/search";
import type { Track } from "../../lib/types";
import { TracksListStatus } from "./TracksListStatus";

const route = getRouteApi("/library");

// When the last failed read was reported: a view shown again reports only a new failure.
let reportedAt = 0;

/** A failed read of the track list is told to the user (toast) and written to the log, once. */
function useReadFailureReport(error: unknown, errorUpdatedAt: number) {
  useEffect(() => {
    if (error === null || error === undefined || errorUpdatedAt === reportedAt) return;
    reportedAt = errorUpdatedAt;
    logAndNotify(error);
  }, [error, errorUpdatedAt]);
}
const NO_TRACKS: Track[] = [];
const QUEUE_ORIGIN: QueueOrigin = { type: "library" };

/** Every track of the library, filtered by the search and in the configured order. */
export default function LibraryView() {
  const { playlists } = route.useLoaderData();
  const { data: config } = useQuery(configQuery);
  const { data, isLoading, error, errorUpdatedAt } = useQuery(allTracksQuery);
  useReadFailureReport(error, errorUpdatedAt);

  const tracks = useFilteredTracks(data ?? NO_TRACKS, config?.library_sort_by, config?.library_sort_order);
  // Until the library has been read there is nothing to count: no "0 tracks".
  useTracksStatus(data === undefined ? null : tracks);

  return (
    <View>
      <TracksListStatus isLoading={isLoading} error={error} tracks={tracks}>
        <TracksList
          layout="default"
          data={tracks}
          queueOrigin={QUEUE_ORIGIN}
          tracksDensity={config?.track_view_density ?? "normal"}
          playlists={playlists}
        />
      </TracksListStatus>
    </View>
  );
}
