// Virtualisation of a list whose rows all have one height: the rows to draw
// follow from the scroll offset by arithmetic, so nothing is kept per row and
// a new list of any length costs nothing until its rows are drawn. The list
// re-renders only when the range of drawn rows changes, not on every scroll
// event.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";

export interface RowGeometry {
  count: number;
  rowHeight: number;
  /** Space above the first row inside the scrolling element (a sticky header). */
  top: number;
  /** Rows drawn beyond each edge of the visible ones. */
  overscan: number;
}

/** First and last (inclusive) positions to draw; last < first when there is nothing to draw. */
export function rowRange(scrollTop: number, viewport: number, { count, rowHeight, top, overscan }: RowGeometry): [number, number] {
  // An area not laid out yet (or hidden) shows nothing.
  if (count === 0 || rowHeight <= 0 || viewport <= 0) return [0, -1];
  // The offset the browser will settle on once a shorter list has clamped it.
  const maxOffset = Math.max(0, top + count * rowHeight - viewport);
  const offset = Math.min(Math.max(0, scrollTop), maxOffset);
  const firstVisible = Math.min(count - 1, Math.max(0, Math.floor((offset - top) / rowHeight)));
  const lastVisible = Math.min(count - 1, Math.max(0, Math.ceil((offset + viewport - top) / rowHeight) - 1));
  return [Math.max(0, firstVisible - overscan), Math.min(count - 1, lastVisible + overscan)];
}

/**
 * The scroll offset that brings a row into view, or null when it is in view:
 * a row lying wholly between the area's top (below `top`) and `bottomMargin`
 * above its bottom stays; a row reaching into that margin or below goes to the
 * bottom with the margin free below it; a row above goes to the top.
 */
export function offsetToShow(
  position: number,
  scrollTop: number,
  viewport: number,
  geometry: RowGeometry,
  bottomMargin: number,
): number | null {
  const { count, rowHeight, top } = geometry;
  if (count === 0) return null;
  const index = Math.max(0, Math.min(position, count - 1));
  const start = top + index * rowHeight;
  const end = start + rowHeight;
  const viewStart = scrollTop + top;
  const viewEnd = scrollTop + viewport - bottomMargin;
  const maxOffset = Math.max(0, top + count * rowHeight - viewport);
  let target: number;
  if (end >= viewEnd) target = index === count - 1 ? maxOffset : end + bottomMargin - viewport;
  else if (start <= viewStart) target = start - top;
  else return null;
  return Math.max(0, Math.min(maxOffset, target));
}

export interface FixedRows {
  first: number;
  last: number;
  totalHeight: number;
  /** To be called on every scroll of the element. */
  onScroll: () => void;
  scrollToIndex: (position: number) => void;
}

export function useFixedRows(
  scrollRef: RefObject<HTMLElement | null>,
  geometry: RowGeometry,
  options: { initialOffset: number; bottomMargin: number },
): FixedRows {
  const [view, setView] = useState({ scrollTop: options.initialOffset, viewport: 0 });
  const geometryRef = useRef(geometry);
  geometryRef.current = geometry;
  const [first, last] = rowRange(view.scrollTop, view.viewport, geometry);
  const drawn = useRef<[number, number]>([first, last]);
  drawn.current = [first, last];

  const read = useCallback((sync: boolean) => {
    const element = scrollRef.current;
    if (!element) return;
    const next = { scrollTop: element.scrollTop, viewport: element.clientHeight };
    const [a, b] = rowRange(next.scrollTop, next.viewport, geometryRef.current);
    if (a === drawn.current[0] && b === drawn.current[1]) return;
    // Drawn before the frame is painted, so a fast scroll shows no empty rows.
    if (sync) flushSync(() => setView(next));
    else setView(next);
  }, [scrollRef]);

  const initialOffset = useRef(options.initialOffset);
  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (!element) return;
    if (initialOffset.current > 0) element.scrollTop = initialOffset.current;
    read(false);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => read(false));
    observer.observe(element);
    return () => observer.disconnect();
  }, [scrollRef, read]);

  const bottomMargin = options.bottomMargin;
  const scrollToIndex = useCallback(
    (position: number) => {
      const element = scrollRef.current;
      if (!element) return;
      const target = offsetToShow(position, element.scrollTop, element.clientHeight, geometryRef.current, bottomMargin);
      if (target !== null) element.scrollTop = target;
    },
    [scrollRef, bottomMargin],
  );

  const onScroll = useCallback(() => read(true), [read]);
  return { first, last, totalHeight: geometry.count * geometry.rowHeight, onScroll, scrollToIndex };
}
