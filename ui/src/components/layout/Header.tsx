import { useTranslate } from "../../lib/i18n";
import { DRAG_REGION_ATTRIBUTE, getPlatform } from "../../lib/native";
import { usePlayingTrack } from "../../lib/player";
import { SearchBox } from "./SearchBox";
import styles from "./Layout.module.css";

const drag = { [DRAG_REGION_ATTRIBUTE]: "" };

import type { ReactNode } from "react";

export function Header({ controls, playingBar }: { controls?: ReactNode; playingBar?: ReactNode }) {
  const translate = useTranslate();
  const platform = getPlatform();
  const playing = usePlayingTrack();
  const withTopBorder = platform === "windows" || platform === "linux";
  return (
    <header
      aria-label={translate("udPwLB")}
      className={withTopBorder ? `${styles.header} ${styles.headerTopBorder}` : styles.header}
      {...drag}
    >
      <div className={platform === "macos" ? `${styles.headerLeft} ${styles.headerLeftMacos}` : styles.headerLeft} {...drag}>
        {controls}
      </div>
      <div className={styles.headerMiddle} {...drag}>
        {playing !== null && playingBar}
      </div>
      <div className={styles.headerRight} {...drag}>
        <SearchBox />
      </div>
    </header>
  );
}
