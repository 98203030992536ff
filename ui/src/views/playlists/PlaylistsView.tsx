import { useCallback } from "react";
import { Outlet, getRouteApi, useMatch, useNavigate } from "@tanstack/react-router";
import { IconButton } from "../../components/IconButton";
import { Message } from "../../components/Message";
import { SideNav, SideNavLink, type SideNavMenuItem } from "../../components/SideNav";
import { Link, Notice, NoticeDetail, View } from "../../components/widgets";
import { DatabaseBridge } from "../../lib/database";
import { useTranslate } from "../../lib/i18n";
import { useInvalidate } from "../../lib/invalidate";
import { logAndNotify } from "../../lib/notify";
import { PlaylistsAPI } from "../../lib/playlists";

const route = getRouteApi("/playlists");

/** Creates a playlist named "New playlist" and opens it. */
function useCreatePlaylist(): () => Promise<void> {
  const translate = useTranslate();
  const invalidate = useInvalidate();
  const navigate = useNavigate();
  return useCallback(async () => {
    const playlist = await PlaylistsAPI.create(translate("dMizp8"));
    if (playlist === null) return;
    await invalidate();
    await navigate({ to: "/playlists/$playlistID", params: { playlistID: playlist.id } });
  }, [translate, invalidate, navigate]);
}

/** "Delete", "Duplicate" and "Export" of a playlist's menu, after "Rename". */
function playlistMenu(id: string, translate: (id: string) => string, invalidate: () => Promise<void>): SideNavMenuItem[] {
  return [
    { text: translate("cnGeoo"), action: () => PlaylistsAPI.remove(id).then(invalidate) },
    { item: "Separator" },
    { text: translate("euc6Ns"), action: () => PlaylistsAPI.duplicate(id).then(invalidate) },
    { item: "Separator" },
    // The save dialog is the native side's; a failure is only logged.
    {
      text: translate("GS-Mus"),
      action: () => DatabaseBridge.exportPlaylist(id).catch((error) => logAndNotify(error, null, true, true)),
    },
  ];
}

/** The playlists section: the playlists by initial beside the chosen one. */
export default function PlaylistsView() {
  const translate = useTranslate();
  // The section's context is made afresh on every navigation, also one that
  // ends here after a redirect (a deleted playlist), when its loader may not run.
  const { playlists } = route.useRouteContext();
  const onPlaylist = useMatch({ from: "/playlists/$playlistID", shouldThrow: false }) !== undefined;
  const createPlaylist = useCreatePlaylist();
  const invalidate = useInvalidate();
  const rename = useCallback(
    (id: string, name: string) => PlaylistsAPI.rename(id, name).then(invalidate),
    [invalidate],
  );

  const sideNav = (
    <SideNav
      title={translate("fI-mNw")}
      actions={<IconButton icon="plus" label={translate("Ki2Oh6")} onClick={() => void createPlaylist()} />}
    >
      {playlists.map((playlist) => (
        <SideNavLink
          key={playlist.id}
          label={playlist.name}
          id={playlist.id}
          linkOptions={{ to: "/playlists/$playlistID", params: { playlistID: playlist.id } }}
          onRename={rename}
          contextMenuItems={playlistMenu(playlist.id, translate, invalidate)}
        />
      ))}
    </SideNav>
  );

  let content;
  if (playlists.length === 0) {
    content = (
      <Notice>
        <p>
          <Message id="uAuGfr" />
        </p>
        <NoticeDetail>
          <Link onClick={() => void createPlaylist()}>
            <Message id="a_NzGD" />
          </Link>
        </NoticeDetail>
      </Notice>
    );
  } else if (onPlaylist) {
    content = <Outlet />;
  } else {
    content = (
      <Notice>
        <Message id="zaplYS" />
      </Notice>
    );
  }
  return <View sideNav={sideNav}>{content}</View>;
}
