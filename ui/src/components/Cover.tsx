import { useEffect, useState } from "react";
import { settledCover } from "../lib/cover";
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
  const [lookup] = useState(() => settledCover(0));
  useEffect(() => {
    if (path === undefined) return;
    lookup.ask(path, setCover);
    return () => lookup.cancel();
  }, [path, lookup]);
  return cover;
}

interface CoverProps {
  track: Track | undefined;
  iconSize?: IconSize;
  noHorizontalBorder?: boolean;
}

export function Cover({ track, iconSize, noHorizontalBorder }: CoverProps) {
  const cover = useCover(track?.path);
  return <CoverImage cover={cover} iconSize={iconSize} noHorizontalBorder={noHorizontalBorder} />;
}

interface CoverImageProps {
  /** The image source, or null for the placeholder. */
  cover: string | null;
  iconSize?: IconSize;
  noHorizontalBorder?: boolean;
}

/** The cover box for a cover already looked up (the playing track's). */
export function CoverImage({ cover, iconSize = 16, noHorizontalBorder }: CoverImageProps) {
  const translate = useTranslate();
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
