import { useCallback, useMemo } from "react";
import { useQuery } from "@tanstack/react-query";
import { getRouteApi } from "@tanstack/react-router";
import { Message } from "../../components/Message";
import { TracksList, type ExtraMenuItem } from "../../components/TracksList";
import { Link, Notice, NoticeDetail } from "../../components/widgets";
import { useTranslate } from "../../lib/i18n";
import { useInvalidate, useTracksStatus } from "../../lib/invalidate";
import type { QueueOrigin } from "../../lib/player";
import { PlaylistsAPI } from "../../lib/playlists";
import { configQuery } from "../../lib/queries";
import { useFilteredTracks } from "../../lib/search";
import type { Track } from "../../lib/types";
import { useLibraryStore } from "../../stores/library";

const route = getRouteApi("/playlists/$playlistID");
const section = getRouteApi("/playlists");

/** One playlist's tracks in its own order, filtered by the search, reorderable. */
export default function PlaylistView() {
  const translate = useTranslate();
  const { playlistID } = route.useParams();
  const { playlistTracks } = route.useLoaderData();
  const { playlists } = section.useRouteContext();
  const { data: config } = useQuery(configQuery);
  const search = useLibraryStore((state) => state.search);
  const invalidate = useInvalidate();

  const tracks = useFilteredTracks(playlistTracks);
  useTracksStatus(tracks);

  const queueOrigin = useMemo<QueueOrigin>(() => ({ type: "playlist", playlistID }), [playlistID]);
  // The list shows each track once and lacks hidden entries: the action moves
  // the dragged track within the stored list instead of storing what is shown.
  const onReorder = useCallback(
    async (reordered: Track[]) => {
      await PlaylistsAPI.moveTracks(playlistID, tracks, reordered);
      await invalidate();
    },
    [playlistID, tracks, invalidate],
  );
  const extraContextMenu = useMemo<ExtraMenuItem[]>(
    () => [
      {
        label: translate("KDGWg5"),
        action: async (ids) => {
          await PlaylistsAPI.removeTracks(playlistID, ids);
          await invalidate();
        },
      },
    ],
    [translate, playlistID, invalidate],
  );

  if (playlistTracks.length === 0) {
    return (
      <Notice>
        <p>
          <Message id="auWFIq" />
        </p>
        <NoticeDetail>
          <Message id="Bs7JgS" components={{ 0: <Link linkOptions={{ to: "/library" }} /> }} />
        </NoticeDetail>
      </Notice>
    );
  }
  if (tracks.length === 0 && search !== "") {
    return (
      <Notice>
        <Message id="7XLiUz" />
      </Notice>
    );
  }
  return (
    <TracksList
      key={playlistID}
      layout="default"
      reorderable
      data={tracks}
      tracksDensity={config?.track_view_density ?? "normal"}
      playlists={playlists}
      queueOrigin={queueOrigin}
      onReorder={(reordered) => void onReorder(reordered)}
      extraContextMenu={extraContextMenu}
    />
  );
}
