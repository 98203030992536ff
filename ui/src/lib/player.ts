// The player's public face as the rest of the page sees it. This holds only
// the queue state that navigation and the start-up sequence need; the
// playback engine (audio element, repeat and shuffle rules) builds on it.
import { create } from "zustand";
import type { Track } from "./types";

export type QueueOrigin =
  | { type: "library" }
  | { type: "playlist"; playlistID: string }
  | { type: "artist"; artistID: string }
  | { type: "compilations" }
  | { type: "file_associations" };

export interface PlayerState {
  queue: Track[];
  queueCursor: number | null;
  queueOrigin: QueueOrigin | null;
  isPlaying: boolean;
}

const usePlayerStore = create<PlayerState>(() => ({
  queue: [],
  queueCursor: null,
  queueOrigin: null,
  isPlaying: false,
}));

export const player = {
  getState: () => usePlayerStore.getState(),
  getQueueOrigin: (): QueueOrigin | null => usePlayerStore.getState().queueOrigin,
  async start(queue: Track[], id: string, origin: QueueOrigin): Promise<void> {
    const index = queue.findIndex((track) => track.id === id);
    usePlayerStore.setState({
      queue,
      queueCursor: index === -1 ? 0 : index,
      queueOrigin: origin,
      isPlaying: queue.length > 0,
    });
  },
  stop(): void {
    usePlayerStore.setState({ queue: [], queueCursor: null, queueOrigin: null, isPlaying: false });
  },
};

export function usePlayerState<T>(selector: (state: PlayerState) => T): T {
  return usePlayerStore(selector);
}

/** The track the player is on, or null when nothing is queued. */
export function usePlayingTrack(): Track | null {
  return usePlayerStore((state) =>
    state.queueCursor === null ? null : (state.queue[state.queueCursor] ?? null),
  );
}
