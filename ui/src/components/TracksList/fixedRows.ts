// How the track list's virtualiser is set up for rows that all have one
// height: sizes come from the row height alone (no row is ever measured), the
// rows' box starts below the sticky header, and a row scrolled into view stays
// clear of the header and of a margin above the bottom edge.

/** Height of the sticky sort header above the rows. */
export const HEADER_HEIGHT = 25;
/** Space kept free below a row scrolled into view at the bottom. */
export const BOTTOM_MARGIN = 22;
/** Rows drawn beyond each edge of the visible ones. */
export const OVERSCAN = 20;

/**
 * The virtualiser's options for rows of `rowHeight`. Made once per row height:
 * the size function must stay the same object while the height does.
 */
export function fixedRowOptions(rowHeight: number) {
  return {
    estimateSize: () => rowHeight,
    overscan: OVERSCAN,
    // The rows' box follows the header inside the scrolling element.
    scrollMargin: HEADER_HEIGHT,
    // Scrolling a row into view ("auto"): a row under the header or reaching
    // into the bottom margin moves; the last row goes to the very end.
    scrollPaddingStart: HEADER_HEIGHT,
    scrollPaddingEnd: BOTTOM_MARGIN,
    // Where the web view reports the end of a scroll, no timer runs per scroll
    // event to find it.
    useScrollendEvent: true,
  };
}

/**
 * Slots for the drawn rows `ids`: a row keeps the slot it had in `previous`,
 * a new row takes the lowest slot that no drawn row holds.
 */
export function assignSlots(previous: ReadonlyMap<string, number>, ids: readonly string[]): Map<string, number> {
  const slotOf = new Map<string, number>();
  const taken = new Set<number>();
  for (const id of ids) {
    const slot = previous.get(id);
    if (slot !== undefined && !taken.has(slot)) {
      slotOf.set(id, slot);
      taken.add(slot);
    }
  }
  let free = 0;
  for (const id of ids) {
    if (slotOf.has(id)) continue;
    while (taken.has(free)) free++;
    slotOf.set(id, free);
    taken.add(free);
  }
  return slotOf;
}
