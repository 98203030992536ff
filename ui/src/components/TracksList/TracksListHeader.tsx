import { memo } from "react";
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
            <span className={styles.headerLabel}>{translate(column.label)}</span>
            {active && <Icon name={order === "Asc" ? "chevronUp" : "chevronDown"} size={12} />}
          </button>
        );
      })}
    </div>
  );
});
