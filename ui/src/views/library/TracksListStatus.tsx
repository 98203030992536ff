import type { ReactNode } from "react";
import { Message } from "../../components/Message";
import { Link, Notice, NoticeDetail } from "../../components/widgets";
import { errorMessage } from "../../lib/notify";
import type { Track, TracksGroup } from "../../lib/types";
import { useLibraryStore } from "../../stores/library";

interface TracksListStatusProps {
  isLoading: boolean;
  /** Why the list could not be read, when it could not (its display text is shown). */
  error?: unknown;
  /** Tracks or album groups; only whether it is empty counts. */
  tracks: readonly Track[] | readonly TracksGroup[];
  children?: ReactNode;
}

function StatusNotice({ title, detail }: { title: string; detail?: ReactNode }) {
  return (
    <Notice>
      <p>
        <Message id={title} />
      </p>
      {detail !== undefined && <NoticeDetail>{detail}</NoticeDetail>}
    </Notice>
  );
}

/**
 * The states every library-backed list shares: first load, a running scan,
 * an empty library and a search without results; otherwise the list itself.
 */
export function TracksListStatus({ isLoading, error, tracks, children }: TracksListStatusProps) {
  const refreshing = useLibraryStore((state) => state.refreshing);
  const search = useLibraryStore((state) => state.search);

  if (isLoading) return <StatusNotice title="6pG7VP" />;
  if (refreshing) return <StatusNotice title="CHkCj6" detail={<Message id="0obEdz" />} />;
  // A library that could not be read is not an empty one: say so, then the native side's reason.
  if (error !== undefined && error !== null && tracks.length === 0) {
    return <StatusNotice title="YKFN9j" detail={errorMessage(error)} />;
  }
  if (tracks.length === 0 && search === "") {
    const settingsLink = <Link linkOptions={{ to: "/settings/library" }} />;
    return <StatusNotice title="_drB75" detail={<Message id="oSwP5q" components={{ 0: settingsLink }} />} />;
  }
  if (tracks.length === 0) return <StatusNotice title="7XLiUz" />;
  return <>{children}</>;
}
