import { useEffect, useRef, useState } from "react";
import { settledCover } from "../lib/cover";
import { useTranslate } from "../lib/i18n";
import type { Track } from "../lib/types";
import { Icon, type IconSize } from "./Icon";
import styles from "./Cover.module.css";

/**
 * The track's cover, fetched again when the path changes. A new path keeps
 * the previous picture until its own answer arrives; answers for a path that
 * is no longer shown are dropped. `settleMs`: a changed path is asked for only
 * once it has stayed that long (the playing track, which quick choices run
 * through).
 */
export function useCover(path: string | undefined, settleMs = 0): string | null {
  const [cover, setCover] = useState<string | null>(null);
  const [lookup] = useState(() => settledCover(settleMs));
  const first = useRef(true);
  useEffect(() => {
    if (path === undefined) return;
    // The first path shown is asked for at once.
    lookup.ask(path, setCover, first.current ? 0 : settleMs);
    first.current = false;
    return () => lookup.cancel();
  }, [path, lookup, settleMs]);
  return cover;
}

interface CoverProps {
  track: Track | undefined;
  iconSize?: IconSize;
  noHorizontalBorder?: boolean;
  /** A changed track's cover is asked for once the track has stayed this long. */
  settleMs?: number;
}

export function Cover({ track, iconSize = 16, noHorizontalBorder, settleMs }: CoverProps) {
  const translate = useTranslate();
  const cover = useCover(track?.path, settleMs);
  const classes = [styles.cover];
  if (cover === null) classes.push(noHorizontalBorder ? styles.bordersSides : styles.borders);
  return (
    <div className={classes.join(" ")}>
      <span className={styles.placeholder}>
        <Icon name="musicalNotes" size={iconSize} />
      </span>
      {cover !== null ? (
        <img key={cover} className={styles.image} src={cover} alt={translate("EgRaLo")} draggable={false} />
      ) : (
        <img className={styles.image} alt={translate("EgRaLo")} aria-hidden="true" draggable={false} hidden />
      )}
    </div>
  );
}
