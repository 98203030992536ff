import { getRouteApi } from "@tanstack/react-router";
import { Notice } from "../../components/widgets";
import { TracksSummary } from "../../components/TracksSummary";
import { useTracksStatus } from "../../lib/invalidate";

const route = getRouteApi("/playlists/$playlistID");

// Placeholder until the playlist view lands.
export default function PlaylistView() {
  const { playlistTracks } = route.useLoaderData();
  useTracksStatus(playlistTracks);
  return (
    <Notice>
      <TracksSummary count={playlistTracks.length} duration={playlistTracks.reduce((sum, t) => sum + t.duration, 0)} />
    </Notice>
  );
}
