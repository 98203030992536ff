import { Outlet, useMatch } from "@tanstack/react-router";
import { Message } from "../../components/Message";
import { Notice, View } from "../../components/widgets";

// Placeholder until the playlists view lands.
export default function PlaylistsView() {
  const child = useMatch({ from: "/playlists/$playlistID", shouldThrow: false });
  return <View>{child ? <Outlet /> : <Notice><Message id="72U6QS" /></Notice>}</View>;
}
