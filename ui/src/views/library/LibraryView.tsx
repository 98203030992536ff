import { useQuery } from "@tanstack/react-query";
import { Message } from "../../components/Message";
import { Notice } from "../../components/widgets";
import { View } from "../../components/widgets";
import { useTracksStatus } from "../../lib/invalidate";
import { allTracksQuery } from "../../lib/queries";

// Placeholder until the track list lands: shows the library's summary.
export default function LibraryView() {
  const { data, isLoading } = useQuery(allTracksQuery);
  const tracks = data ?? [];
  useTracksStatus(tracks);
  return (
    <View>
      <Notice>{isLoading ? <Message id="6pG7VP" /> : <Message id="exYcTF" />}</Notice>
    </View>
  );
}
