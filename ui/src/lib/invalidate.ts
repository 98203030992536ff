import { useCallback, useEffect, useMemo } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { useRouter } from "@tanstack/react-router";
import { LibraryAPI } from "./library";
import { logAndNotify } from "./notify";
import { allTracksQuery, configQuery } from "./queries";
import type { Track, TracksGroup } from "./types";

// When the page's code was loaded.
const pageLoadedAt = Date.now();

/**
 * The page-data invalidation: marks the track list and the configuration out
 * of date and re-runs the loaders of the routes on screen. Never rejects.
 *
 * The start-up's own invalidation (`startUp`) keeps a track list read since
 * the page was loaded: nothing has changed it since (every change the page
 * makes invalidates again), and reading a large library a second time would
 * hold back the first painted rows by as long as the first read took. It is
 * for that one invalidation only: the one after the start-up rescan reads the
 * list again like any other.
 */
export function useInvalidate({ startUp = false } = {}): () => Promise<void> {
  const queryClient = useQueryClient();
  const router = useRouter();
  return useCallback(async () => {
    const tracks = queryClient.getQueryState(allTracksQuery.queryKey);
    const readSinceLoad =
      startUp && tracks?.status === "success" && tracks.fetchStatus === "idle" && tracks.dataUpdatedAt >= pageLoadedAt;
    await Promise.allSettled([
      readSinceLoad ? undefined : queryClient.invalidateQueries({ queryKey: allTracksQuery.queryKey }),
      queryClient.invalidateQueries({ queryKey: configQuery.queryKey }),
      router.invalidate(),
    ]);
  }, [queryClient, router, startUp]);
}

/** Runs an action, reports its failure, and invalidates the page data either way. */
export function useInvalidateCallback<A extends unknown[]>(
  action: (...args: A) => Promise<unknown>,
): (...args: A) => Promise<void> {
  const invalidate = useInvalidate();
  return useCallback(
    async (...args: A) => {
      try {
        await action(...args);
      } catch (error) {
        logAndNotify(error);
      }
      await invalidate();
    },
    [action, invalidate],
  );
}

function isGroup(item: Track | TracksGroup): item is TracksGroup {
  return Array.isArray((item as TracksGroup).tracks);
}

/** Count and total duration of a list of tracks or of album groups. */
export function summarise(list: Track[] | TracksGroup[]): { count: number; duration: number } {
  let count = 0;
  let duration = 0;
  // No array per item: this runs over the whole library on each search keystroke.
  for (const item of list as (Track | TracksGroup)[]) {
    if (isGroup(item)) {
      count += item.tracks.length;
      for (const track of item.tracks) duration += track.duration;
    } else {
      count += 1;
      duration += item.duration;
    }
  }
  return { count, duration };
}

/**
 * Shows the summary of the list on screen in the footer while the view is
 * mounted; null while there is no list yet (a library still being read, or
 * one that could not be read), which leaves the footer empty.
 */
export function useTracksStatus(list: Track[] | TracksGroup[] | null): void {
  const summary = useMemo(() => (list === null ? null : summarise(list)), [list]);
  const count = summary?.count;
  const duration = summary?.duration;
  useEffect(() => {
    if (count === undefined || duration === undefined) return;
    LibraryAPI.setTracksStatus({ count, duration });
    return () => LibraryAPI.setTracksStatus(null);
  }, [count, duration]);
}
