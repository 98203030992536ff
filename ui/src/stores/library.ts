import { create } from "zustand";

export interface TracksStatus {
  count: number;
  duration: number;
}

export interface LibraryState {
  search: string;
  refreshing: boolean;
  refresh: { current: number; total: number };
  tracksStatus: TracksStatus | null;
}

export const initialLibraryState: LibraryState = {
  search: "",
  refreshing: false,
  refresh: { current: 0, total: 0 },
  tracksStatus: null,
};

/** Interface state that belongs to no single view. */
export const useLibraryStore = create<LibraryState>(() => ({ ...initialLibraryState }));
