// Library actions that write the library store. None of them invalidates the
// page data: the control that started an action does that afterwards.
import { ConfigBridge } from "./config";
import { DatabaseBridge } from "./database";
import { translate } from "./i18n";
import { logAndNotify } from "./notify";
import { player } from "./player";
import { toasts } from "./toasts";
import type { Track } from "./types";
import { useLibraryStore, type TracksStatus } from "../stores/library";

export const NO_TRACK_TO_UPDATE = "No track found while trying to update track metadata";
export const UPDATE_TRACK_CONTEXT = "Something wrong happened when updating the track";

/** Whether `ancestor` names `folder` itself or a folder above it (compared by path components). */
function coversFolder(ancestor: string, folder: string): boolean {
  if (!folder.startsWith(ancestor)) return false;
  if (folder.length === ancestor.length) return true;
  return ancestor.endsWith("/") || folder[ancestor.length] === "/";
}

/**
 * The folder list to store after adding folders: folders inside another
 * listed folder (or repeating one, also with a trailing "/") are dropped, the
 * first of repeated entries is kept, and the result is in code-unit order.
 * Folders that merely share a prefix of their name ("/music" and "/music2")
 * are different folders and both stay.
 */
export function mergeLibraryFolders(stored: readonly string[], added: readonly string[]): string[] {
  const combined = [...stored, ...added];
  const kept = combined.filter(
    (folder) => !combined.some((other) => other !== folder && coversFolder(other, folder)),
  );
  return [...new Set(kept)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// Scans may overlap (the drop zone, the menu and a shortcut can each start
// one): the store shows a scan until the last one has ended.
let runningScans = 0;

export const LibraryAPI = {
  search(value: string): void {
    useLibraryStore.setState({ search: value });
  },

  setRefresh(current: number, total: number): void {
    useLibraryStore.setState({ refresh: { current, total } });
  },

  setTracksStatus(status: TracksStatus | null | undefined): void {
    useLibraryStore.setState({ tracksStatus: status ?? null });
  },

  /** Scans the library folders and reports the outcome; never rejects. */
  async scan(refresh = false): Promise<void> {
    runningScans++;
    useLibraryStore.setState({ refreshing: true });
    try {
      const folders = await ConfigBridge.get("library_folders");
      const result = await DatabaseBridge.importTracks(folders, refresh);
      if (result.track_count > 0) {
        toasts.add({
          type: "success",
          timeout: 5000,
          title: translate(refresh ? "xthCpf" : "1tmJIu", { 0: result.track_count }),
        });
      }
      if (result.playlist_count > 0) {
        toasts.add({ type: "success", timeout: 5000, title: translate("nhfz3a", { 0: result.playlist_count }) });
      }
    } catch (error) {
      logAndNotify(error);
    } finally {
      runningScans--;
      if (runningScans === 0) useLibraryStore.setState({ refreshing: false, refresh: { current: 0, total: 0 } });
    }
  },

  /** Adds folders to the stored list (nothing is scanned); never rejects. */
  // Both compute the new list inside the configuration's write queue, so
  // overlapping additions and removals each build on the one before.
  async addLibraryFolders(folders: readonly string[]): Promise<void> {
    await ConfigBridge.update("library_folders", (stored) => mergeLibraryFolders(stored ?? [], folders)).catch(
      logAndNotify,
    );
  },

  /** Removes every entry equal to `folder`; writes only when one was removed. Rejects on failure. */
  async removeLibraryFolder(folder: string): Promise<void> {
    await ConfigBridge.update("library_folders", (stored) => {
      const remaining = (stored ?? []).filter((entry) => entry !== folder);
      return remaining.length !== (stored ?? []).length ? remaining : undefined;
    });
  },

  /** Removes tracks from the library (playlists keep their ids). Rejects on failure. */
  async removeTracks(ids: string[]): Promise<void> {
    await DatabaseBridge.removeTracks(ids);
  },

  /** Stops playback, then empties the library and the folder list; never rejects. */
  async reset(): Promise<void> {
    player.stop();
    try {
      await DatabaseBridge.reset();
    } catch (error) {
      logAndNotify(error);
      return;
    }
    await ConfigBridge.set("library_folders", []).catch(logAndNotify);
    toasts.add({ type: "success", title: translate("R8zvZh") });
  },

  /**
   * Saves edited fields into the library's record of a track (the file is not
   * written). Never rejects: a failure is reported, and the result says
   * whether the record was saved.
   */
  async updateTrackMetadata(id: string, fields: Partial<Omit<Track, "id">>): Promise<boolean> {
    try {
      const [stored] = await DatabaseBridge.getTracks([id]);
      if (stored === undefined) throw new Error(NO_TRACK_TO_UPDATE);
      const given = Object.fromEntries(Object.entries(fields).filter(([, value]) => value !== undefined));
      await DatabaseBridge.updateTrack({ ...stored, ...given, id: stored.id });
      return true;
    } catch (error) {
      logAndNotify(error, UPDATE_TRACK_CONTEXT);
      return false;
    }
  },
};
