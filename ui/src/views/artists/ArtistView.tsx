import { getRouteApi } from "@tanstack/react-router";
import { Notice } from "../../components/widgets";
import { useTracksStatus } from "../../lib/invalidate";

const route = getRouteApi("/artists/$artistID");

// Placeholder until the artist view lands.
export default function ArtistView() {
  const { artistID } = route.useParams();
  const { albums } = route.useLoaderData();
  useTracksStatus(albums);
  return <Notice>{artistID}</Notice>;
}
