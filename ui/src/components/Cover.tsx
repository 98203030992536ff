import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { settledCover } from "../lib/cover";
import { useTranslate } from "../lib/i18n";
import { coverCopy } from "../lib/scaledPicture";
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

type Size = { width: number; height: number };

/**
 * The box's size in device pixels while it is on screen (or near it), followed
 * as it changes; null while it has none or is out of sight.
 */
function useShownSize(box: RefObject<HTMLElement | null>): Size | null {
  const [size, setSize] = useState<Size | null>(null);
  const [inSight, setInSight] = useState(typeof IntersectionObserver === "undefined");
  useLayoutEffect(() => {
    const element = box.current;
    if (element === null) return;
    const measure = () => {
      const rect = element.getBoundingClientRect();
      const ratio = window.devicePixelRatio || 1;
      const width = Math.round(rect.width * ratio);
      const height = Math.round(rect.height * ratio);
      setSize((old) =>
        width < 1 || height < 1 ? null : old?.width === width && old.height === height ? old : { width, height },
      );
    };
    measure();
    const observers: { disconnect(): void }[] = [];
    if (typeof ResizeObserver !== "undefined") {
      const resized = new ResizeObserver(measure);
      resized.observe(element);
      observers.push(resized);
    }
    if (typeof IntersectionObserver !== "undefined") {
      // A little ahead of the scrolling, so a cover is there when it comes into sight.
      const seen = new IntersectionObserver((entries) => setInSight(entries.at(-1)!.isIntersecting), { rootMargin: "200px" });
      seen.observe(element);
      observers.push(seen);
    }
    return () => observers.forEach((observer) => observer.disconnect());
  }, [box]);
  return inSight ? size : null;
}

interface CoverImageProps {
  /** The image source, or null for the placeholder. */
  cover: string | null;
  iconSize?: IconSize;
  noHorizontalBorder?: boolean;
}

/**
 * The cover box for a cover already looked up. The picture is drawn down once
 * to the box's device pixels into a canvas (see lib/scaledPicture.ts), when
 * the box comes into sight: the header around the playing bar and whatever
 * shares its painted tiles is painted again with every time update. The
 * previous picture stays until the new one is drawn; a picture that cannot be
 * drawn down is shown as it is.
 */
export function CoverImage({ cover, iconSize = 16, noHorizontalBorder }: CoverImageProps) {
  const translate = useTranslate();
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const size = useShownSize(box);
  // The cover drawn on the canvas, and one that could not be drawn down.
  const [drawn, setDrawn] = useState<string | null>(null);
  const [undrawable, setUndrawable] = useState<string | null>(null);
  const drawnOn = useRef<string | null>(null);
  useEffect(() => {
    if (cover === null) {
      drawnOn.current = null;
      setDrawn(null);
      return;
    }
    if (size === null) return;
    const asking = new AbortController();
    void coverCopy(cover, size.width, size.height, asking.signal).then((copy) => {
      if (asking.signal.aborted) return;
      const target = canvas.current;
      const context = copy !== null && target !== null ? target.getContext("2d") : null;
      if (context === null) {
        setUndrawable(cover);
        return;
      }
      target!.width = copy!.width;
      target!.height = copy!.height;
      context.drawImage(copy!, 0, 0);
      // A new picture fades in; the same one drawn again (at a new size, back in sight) does not.
      if (drawnOn.current !== cover) target!.animate?.([{ opacity: 0 }, { opacity: 1 }], { duration: 200, easing: "ease-in-out" });
      drawnOn.current = cover;
      setDrawn(cover);
      // Drawn down now (it could not be before, when memory was short): the whole picture goes.
      setUndrawable((undrawn) => (undrawn === cover ? null : undrawn));
    });
    return () => asking.abort();
  }, [cover, size]);
  // A picture that cannot be drawn down is shown as it is.
  const asItIs = cover !== null && cover === undrawable;
  const shown = cover !== null && drawn !== null && !asItIs;
  const classes = [styles.cover];
  if (cover === null) classes.push(noHorizontalBorder ? styles.bordersSides : styles.borders);
  return (
    <div ref={box} className={classes.join(" ")}>
      <span className={styles.placeholder}>
        <Icon name="musicalNotes" size={iconSize} />
      </span>
      <canvas
        ref={canvas}
        className={styles.picture}
        role="img"
        aria-label={translate("EgRaLo")}
        aria-hidden={shown ? undefined : "true"}
        hidden={!shown}
      />
      {asItIs && <img key={cover} className={styles.image} src={cover} alt={translate("EgRaLo")} draggable={false} />}
    </div>
  );
}
