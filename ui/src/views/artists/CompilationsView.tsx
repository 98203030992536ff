import { getRouteApi } from "@tanstack/react-router";
import { Message } from "../../components/Message";
import { Notice } from "../../components/widgets";
import { useTracksStatus } from "../../lib/invalidate";

const route = getRouteApi("/artists/presets/compilations");

// Placeholder until the compilations view lands.
export default function CompilationsView() {
  const { albums } = route.useLoaderData();
  useTracksStatus(albums);
  return (
    <Notice>
      <Message id="ELUPpd" />
    </Notice>
  );
}
