import { useQuery } from "@tanstack/react-query";
import { getRouteApi } from "@tanstack/react-router";
import { TracksList } from "../../components/TracksList";
import { View } from "../../components/widgets";
import { useTracksStatus } from "../../lib/invalidate";
import type { QueueOrigin } from "../../lib/player";
import { allTracksQuery, configQuery } from "../../lib/queries";
import { useFilteredTracks } from "../../lib/search";
import type { Track } from "../../lib/types";
import { TracksListStatus } from "./TracksListStatus";

const route = getRouteApi("/library");
const NO_TRACKS: Track[] = [];
const QUEUE_ORIGIN: QueueOrigin = { type: "library" };

/** Every track of the library, filtered by the search and in the configured order. */
export default function LibraryView() {
  const { playlists } = route.useLoaderData();
  const { data: config } = useQuery(configQuery);
  const { data, isLoading } = useQuery(allTracksQuery);

  const tracks = useFilteredTracks(data ?? NO_TRACKS, config?.library_sort_by, config?.library_sort_order);
  useTracksStatus(tracks);

  return (
    <View>
      <TracksListStatus isLoading={isLoading} tracks={tracks}>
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
