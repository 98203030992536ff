// Library actions that write the library store. None of them invalidates the
// page data: the control that started an action does that afterwards.
import { ConfigBridge } from "./config";
import { DatabaseBridge } from "./database";
import { translate } from "./i18n";
import { logAndNotify } from "./notify";
import { toasts } from "./toasts";
import { useLibraryStore, type TracksStatus } from "../stores/library";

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
      useLibraryStore.setState({ refreshing: false, refresh: { current: 0, total: 0 } });
    }
  },
};
