import type { ReactNode } from "react";
import { Message } from "../../components/Message";
import { Link, Notice, NoticeDetail } from "../../components/widgets";
import type { Track, TracksGroup } from "../../lib/types";
import { useLibraryStore } from "../../stores/library";

interface TracksListStatusProps {
  isLoading: boolean;
  /** Tracks or album groups; only whether it is empty counts. */
  tracks: readonly Track[] | readonly TracksGroup[];
  children?: ReactNode;
}

/**
 * The states every library-backed list shares: first load, a running scan,
 * an empty library and a search without results; otherwise the list itself.
 */
export function TracksListStatus({ isLoading, tracks, children }: TracksListStatusProps) {
  const refreshing = useLibraryStore((state) => state.refreshing);
  const search = useLibraryStore((state) => state.search);

  if (isLoading) {
    return (
      <Notice>
        <p>
          <Message id="6pG7VP" />
        </p>
      </Notice>
    );
  }
  if (refreshing) {
    return (
      <Notice>
        <p>
          <Message id="CHkCj6" />
        </p>
        <NoticeDetail>
          <Message id="0obEdz" />
        </NoticeDetail>
      </Notice>
    );
  }
  if (tracks.length === 0 && search === "") {
    return (
      <Notice>
        <p>
          <Message id="_drB75" />
        </p>
        <NoticeDetail>
          <Message id="oSwP5q" components={{ 0: <Link linkOptions={{ to: "/settings/library" }} /> }} />
        </NoticeDetail>
      </Notice>
    );
  }
  if (tracks.length === 0) {
    return (
      <Notice>
        <p>
          <Message id="7XLiUz" />
        </p>
      </Notice>
    );
  }
  return <>{children}</>;
}
