import { useEffect, useState } from "react";
import { getCover } from "../lib/cover";
import { useTranslate } from "../lib/i18n";
import type { Track } from "../lib/types";
import { Icon, type IconSize } from "./Icon";
import styles from "./Cover.module.css";

/**
 * The track's cover, fetched again when the path changes. A new path keeps
 * the previous picture until its own answer arrives; answers for a path that
 * is no longer shown are dropped.
 */
export function useCover(path: string | undefined): string | null {
  const [cover, setCover] = useState<string | null>(null);
  useEffect(() => {
    if (path === undefined) return;
    let current = true;
    getCover(path).then(
      (src) => {
        if (current) setCover(src);
      },
      () => {
        if (current) setCover(null);
      },
    );
    return () => {
      current = false;
    };
  }, [path]);
  return cover;
}

interface CoverProps {
  track: Track | undefined;
  iconSize?: IconSize;
  noHorizontalBorder?: boolean;
}

export function Cover({ track, iconSize = 16, noHorizontalBorder }: CoverProps) {
  const translate = useTranslate();
  const cover = useCover(track?.path);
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
