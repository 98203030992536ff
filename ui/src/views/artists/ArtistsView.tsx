import { Outlet, useChildMatches } from "@tanstack/react-router";
import { Message } from "../../components/Message";
import { Notice, View } from "../../components/widgets";

// Placeholder until the artists view lands.
export default function ArtistsView() {
  const children = useChildMatches();
  return <View>{children.length > 0 ? <Outlet /> : <Notice><Message id="_drB75" /></Notice>}</View>;
}
