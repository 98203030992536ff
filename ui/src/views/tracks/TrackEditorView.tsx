import { getRouteApi } from "@tanstack/react-router";
import { Message } from "../../components/Message";
import { Notice, View } from "../../components/widgets";

const route = getRouteApi("/tracks/$trackID");

// Placeholder until the track editor lands.
export default function TrackEditorView() {
  const { track } = route.useLoaderData();
  return (
    <View>
      <Notice>
        <Message id="cK2YT9" values={{ 0: track.title }} />
      </Notice>
    </View>
  );
}
