import { useMemo } from "react";
import { getRouteApi } from "@tanstack/react-router";
import type { QueueOrigin } from "../../lib/player";
import { AlbumsView } from "./AlbumsView";

const route = getRouteApi("/artists/$artistID");
const unnamedRoute = getRouteApi("/artists/presets/unnamed");
const UNNAMED_ORIGIN: QueueOrigin = { type: "artist", artistID: "" };

/** One album artist's albums. */
export default function ArtistView() {
  const { artistID } = route.useParams();
  const { albums, playlists } = route.useLoaderData();
  const { focused_album } = route.useSearch();
  const queueOrigin = useMemo<QueueOrigin>(() => ({ type: "artist", artistID }), [artistID]);
  // Another artist is another list: its own selection, from the top.
  return <AlbumsView key={artistID} albums={albums} playlists={playlists} queueOrigin={queueOrigin} focusedAlbum={focused_album} />;
}

/** The albums of the album artist whose name is empty. */
export function UnnamedArtistView() {
  const { albums, playlists } = unnamedRoute.useLoaderData();
  const { focused_album } = unnamedRoute.useSearch();
  return <AlbumsView albums={albums} playlists={playlists} queueOrigin={UNNAMED_ORIGIN} focusedAlbum={focused_album} />;
}
