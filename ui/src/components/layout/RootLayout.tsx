import { useEffect } from "react";
import { Outlet, useLocation } from "@tanstack/react-router";
import { useTranslate } from "../../lib/i18n";
import { useInvalidate } from "../../lib/invalidate";
import { logger } from "../../lib/logger";
import { getPlatform } from "../../lib/native";
import { logAndNotify } from "../../lib/notify";
import { SettingsAPI } from "../../lib/settings";
import { DropzoneImport } from "../events/DropzoneImport";
import { GlobalEvents } from "../events/GlobalEvents";
import { LibraryEvents } from "../events/LibraryEvents";
import { NavigationEvents } from "../events/NavigationEvents";
import { PlaybackEvents } from "../events/PlaybackEvents";
import { PlayerEvents } from "../events/PlayerEvents";
import { GlobalKeyBindings } from "../GlobalKeyBindings";
import { PlayerControls, PlayingBar } from "../player";
import { Toasts } from "../Toasts";
import { Footer } from "./Footer";
import { Header } from "./Header";
import styles from "./Layout.module.css";

/** Header, main area and footer around the view of the current route. */
export function RootLayout({ children }: { children?: React.ReactNode }) {
  const translate = useTranslate();
  const startUpInvalidate = useInvalidate({ startUp: true });
  const invalidate = useInvalidate();
  const pathname = useLocation({ select: (location) => location.pathname });
  const searchStr = useLocation({ select: (location) => location.searchStr });

  useEffect(() => {
    SettingsAPI.init(startUpInvalidate, invalidate).catch(logAndNotify);
  }, [startUpInvalidate, invalidate]);

  useEffect(() => {
    logger.info(`Navigated to: ${pathname}`);
  }, [pathname, searchStr]);

  return (
    <div className={styles.root} data-quorvel-os={getPlatform()}>
      <NavigationEvents />
      <GlobalEvents />
      <LibraryEvents />
      <PlaybackEvents />
      <PlayerEvents />
      <GlobalKeyBindings />
      <Header controls={<PlayerControls />} playingBar={<PlayingBar />} />
      <Footer />
      <main className={styles.main} aria-label={translate("t0L5uk")}>
        {children ?? <Outlet />}
      </main>
      <Toasts />
      <DropzoneImport />
    </div>
  );
}
