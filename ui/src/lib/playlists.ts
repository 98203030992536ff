// Playlist actions. Each one reads the playlist fresh from the library, reports
// its own failure with `logAndNotify` and resolves; none of them invalidates
// the page data: the control that started an action does that afterwards.
import { DatabaseBridge } from "./database";
import { isolate, translate } from "./i18n";
import { logAndNotify } from "./notify";
import { toasts } from "./toasts";
import type { Playlist, Track } from "./types";

// Changes of one playlist run one after the other, so that an addition that
// reads the list sees what an earlier, still running change wrote.
const pending = new Map<string, Promise<unknown>>();

function queued<T>(id: string, change: () => Promise<T>): Promise<T> {
  const previous = pending.get(id) ?? Promise.resolve();
  const run = previous.then(change, change);
  const settled = run.catch(() => {});
  pending.set(id, settled);
  void settled.then(() => {
    if (pending.get(id) === settled) pending.delete(id);
  });
  return run;
}

/** Runs a change of playlist `id` in its queue; a failure is reported and gives `failed`. */
function change<T>(id: string, action: () => Promise<T>, failed: T): Promise<T> {
  return queued(id, action).catch((error: unknown) => {
    logAndNotify(error);
    return failed;
  });
}

/**
 * The stored list after a track list reordered what it shows. The list shows
 * each track once, at its first entry, and lacks hidden entries (search,
 * repeats, removed tracks); those stay where they are. Only the dragged
 * track's entries move: upward, its first entry goes right before the first
 * entry of the track it now stands before; downward, its entries in front of
 * the first entry of the track it now follows go right after that entry, so
 * that a repeat left behind does not take its place in the view.
 */
export function reorderEntries(stored: readonly string[], before: readonly string[], after: readonly string[]): string[] {
  let first = 0;
  while (first < before.length && before[first] === after[first]) first++;
  let last = before.length - 1;
  while (last > first && before[last] === after[last]) last--;
  if (first >= last || before.length !== after.length) return [...stored];

  if (after[first] === before[last]) {
    // Moved up to `first`: it now stands before the track that was there.
    const moved = after[first]!;
    const anchor = after[first + 1]!;
    const from = stored.indexOf(moved);
    if (from < 0 || stored.indexOf(anchor) < 0) return [...stored];
    const next = [...stored];
    next.splice(from, 1);
    next.splice(next.indexOf(anchor), 0, moved);
    return next;
  }
  // Moved down to `last`: it now follows the track before it.
  const moved = after[last]!;
  const anchor = after[last - 1]!;
  const anchorAt = stored.indexOf(anchor);
  if (anchorAt < 0 || !stored.includes(moved)) return [...stored];
  const carried = stored.slice(0, anchorAt).filter((entry) => entry === moved);
  const next = stored.filter((entry, index) => index > anchorAt || entry !== moved);
  next.splice(next.indexOf(anchor) + 1, 0, ...carried);
  return next;
}

export const PlaylistsAPI = {
  /** Creates a playlist; the new record, or null after a failure. */
  async create(name: string, ids: string[] = [], silent = false): Promise<Playlist | null> {
    try {
      const playlist = await DatabaseBridge.createPlaylist(name, ids);
      if (!silent) toasts.add({ type: "success", title: translate("gcguP-", { name: isolate(name) }) });
      return playlist;
    } catch (error) {
      logAndNotify(error);
      return null;
    }
  },

  async rename(id: string, name: string): Promise<void> {
    await change(id, () => DatabaseBridge.renamePlaylist(id, name), null);
  },

  /** Deletes a playlist at once, without asking. */
  async remove(id: string): Promise<void> {
    await change(id, () => DatabaseBridge.deletePlaylist(id), null);
  },

  /** Appends `ids` (repeats kept); whether the write succeeded. */
  addTracks(id: string, ids: string[]): Promise<boolean> {
    return change(
      id,
      async () => {
        const playlist = await DatabaseBridge.getPlaylist(id);
        await DatabaseBridge.setPlaylistTracks(id, [...playlist.tracks, ...ids]);
        return true;
      },
      false,
    );
  },

  /** Removes every entry of each of `ids`; the rest keeps its order. */
  async removeTracks(id: string, ids: string[]): Promise<void> {
    const removed = new Set(ids);
    await change(
      id,
      async () => {
        const playlist = await DatabaseBridge.getPlaylist(id);
        await DatabaseBridge.setPlaylistTracks(
          id,
          playlist.tracks.filter((entry) => !removed.has(entry)),
        );
      },
      undefined,
    );
  },

  /** Makes `tracks`, in their order, the playlist's whole content. */
  async reorderTracks(id: string, tracks: Track[]): Promise<void> {
    await change(
      id,
      () =>
        DatabaseBridge.setPlaylistTracks(
          id,
          tracks.map((track) => track.id),
        ),
      null,
    );
  },

  /**
   * Stores a reorder made in a list that shows `before` as `after`, keeping
   * the entries the list does not show (see `reorderEntries`).
   */
  async moveTracks(id: string, before: Track[], after: Track[]): Promise<void> {
    await change(
      id,
      async () => {
        const playlist = await DatabaseBridge.getPlaylist(id);
        const next = reorderEntries(
          playlist.tracks,
          before.map((track) => track.id),
          after.map((track) => track.id),
        );
        if (next.some((entry, index) => entry !== playlist.tracks[index])) {
          await DatabaseBridge.setPlaylistTracks(id, next);
        }
      },
      undefined,
    );
  },

  /** Copies a playlist as "Copy of <name>", with exactly its stored entries. */
  async duplicate(id: string): Promise<void> {
    await change(
      id,
      async () => {
        const playlist = await DatabaseBridge.getPlaylist(id);
        await DatabaseBridge.createPlaylist(`Copy of ${playlist.name}`, playlist.tracks);
      },
      undefined,
    );
  },
};
