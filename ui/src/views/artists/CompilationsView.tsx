import { getRouteApi } from "@tanstack/react-router";
import type { QueueOrigin } from "../../lib/player";
import { AlbumsView } from "./AlbumsView";

const route = getRouteApi("/artists/presets/compilations");
const QUEUE_ORIGIN: QueueOrigin = { type: "compilations" };

/** The compilation albums, each row with its artists after the title. */
export default function CompilationsView() {
  const { albums, playlists } = route.useLoaderData();
  const { focused_album } = route.useSearch();
  return (
    <AlbumsView albums={albums} playlists={playlists} queueOrigin={QUEUE_ORIGIN} focusedAlbum={focused_album} showArtistInTitle />
  );
}
