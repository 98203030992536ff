import { memo, useLayoutEffect, useRef } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ConfigBridge } from "../../lib/config";
import { useTranslate } from "../../lib/i18n";
import { configQuery } from "../../lib/queries";
import type { Config, SortBy, SortOrder } from "../../lib/types";
import { Icon } from "../Icon";
import styles from "./TracksList.module.css";

const COLUMNS: { id: string; label: string; sortBy: SortBy | null; className: string }[] = [
  { id: "title", label: "MHrjPM", sortBy: "Title", className: styles.cellTitle! },
  { id: "duration", label: "lkz6PL", sortBy: "Duration", className: styles.cellDuration! },
  { id: "artist", label: "0s5Sjx", sortBy: "Artist", className: styles.cellArtist! },
  { id: "album", label: "XWgxXq", sortBy: "Album", className: styles.cellAlbum! },
  { id: "genre", label: "Mrdyk9", sortBy: "Genre", className: styles.cellGenre! },
];

// Room the sort mark takes beside a label: the 12 px icon and the 4 px gap.
const SORT_MARK_ROOM = 16;

/**
 * Sizes the Duration column to what its header needs in the active language
 * (the label whole, room for the sort mark, the cell's padding and border),
 * however narrow the window: the header sets it on the list around it, whose
 * rows' cells take the same width. The stylesheet keeps the 70 px floor.
 */
function useDurationColumnWidth(label: string) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const text = ref.current;
    const cell = text?.parentElement;
    const list = cell?.parentElement?.parentElement;
    if (!text || !cell || !list) return;
    const range = document.createRange();
    range.selectNodeContents(text);
    const style = getComputedStyle(cell);
    const frame = ["paddingLeft", "paddingRight", "borderLeftWidth", "borderRightWidth"] as const;
    const needed = range.getBoundingClientRect?.().width ?? 0;
    const width = needed + SORT_MARK_ROOM + frame.reduce((sum, side) => sum + (parseFloat(style[side]) || 0), 0);
    list.style.setProperty("--duration-column-min", `${Math.ceil(width)}px`);
  }, [label]);
  return ref;
}

/** The order a click on a column gives: the sorted column flips, another one sorts ascending. */
export function nextSort(current: { by: SortBy; order: SortOrder }, clicked: SortBy): { by: SortBy; order: SortOrder } {
  if (current.by === clicked) return { by: clicked, order: current.order === "Asc" ? "Dsc" : "Asc" };
  return { by: clicked, order: "Asc" };
}

// Memoised: the list re-renders on every change of its drawn rows while scrolling.
export const TracksListHeader = memo(function TracksListHeader({ sortable }: { sortable: boolean }) {
  const translate = useTranslate();
  const queryClient = useQueryClient();
  const { data: config } = useQuery(configQuery);
  const by = config?.library_sort_by;
  const order = config?.library_sort_order;
  const durationLabel = useDurationColumnWidth(translate("lkz6PL"));

  const sort = async (clicked: SortBy) => {
    if (by === undefined || order === undefined) return;
    const next = nextSort({ by, order }, clicked);
    const values = { library_sort_by: next.by, library_sort_order: next.order };
    // Optimistic: the views re-order at once, the write follows.
    await queryClient.cancelQueries({ queryKey: configQuery.queryKey });
    queryClient.setQueryData<Config>(configQuery.queryKey, (old) => (old ? { ...old, ...values } : old));
    await ConfigBridge.multiSet(values).catch(() => {});
  };

  return (
    <div role="group" aria-label={translate("dseaqh")} className={styles.header}>
      <button type="button" disabled className={`${styles.cell} ${styles.cellPlaying} ${styles.headerCell}`}>
        {"\u00a0"}
      </button>
      {COLUMNS.map((column) => {
        const active = sortable && column.sortBy === by;
        return (
          <button
            key={column.id}
            type="button"
            disabled={!sortable || column.sortBy === null}
            className={`${styles.cell} ${column.className} ${styles.headerCell}`}
            onClick={() => column.sortBy && void sort(column.sortBy)}
          >
            <span className={styles.headerLabel} ref={column.id === "duration" ? durationLabel : undefined}>
              {translate(column.label)}
            </span>
            {active && <Icon name={order === "Asc" ? "chevronUp" : "chevronDown"} size={12} />}
          </button>
        );
      })}
    </div>
  );
});
