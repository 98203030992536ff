import { useMemo } from "react";
import { getRouteApi } from "@tanstack/react-router";
import type { QueueOrigin } from "../../lib/player";
import { AlbumsView } from "./AlbumsView";

const route = getRouteApi("/artists/$artistID");

/** One album artist's albums. */
export default function ArtistView() {
  const { artistID } = route.useParams();
  const { albums, playlists } = route.useLoaderData();
  const { focused_album } = route.useSearch();
  const queueOrigin = useMemo<QueueOrigin>(() => ({ type: "artist", artistID }), [artistID]);
  // Another artist is another list: its own selection, from the top.
  return <AlbumsView key={artistID} albums={albums} playlists={playlists} queueOrigin={queueOrigin} focusedAlbum={focused_album} />;
}
