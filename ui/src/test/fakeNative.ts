// A stand-in for the shell's transport: records every command call, answers
// from per-key handlers and lets tests emit native events.
import type { NativeEvent, NativeTransport } from "../lib/native";
import type { Config } from "../lib/types";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeNative {
  calls: { key: string; args: Record<string, unknown> }[];
  handle(key: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
  callsOf(key: string): Record<string, unknown>[];
  logs(level?: number): string[];
}

export const defaultConfig: Config = {
  language: "en",
  theme: "__system",
  ui_accent_color: null,
  audio_volume: 1,
  audio_playback_rate: 1,
  audio_follow_playing_track: false,
  audio_muted: false,
  audio_shuffle: false,
  audio_repeat: "None",
  audio_stream_server: true,
  default_view: "Library",
  library_sort_by: "Artist",
  library_sort_order: "Asc",
  library_folders: [],
  library_autorefresh: false,
  sleepblocker: false,
  auto_update_checker: true,
  notifications: false,
  track_view_density: "normal",
  wayland_compat: false,
  menu_bar_visible: false,
};

/** Installs a fresh fake transport. Unhandled keys answer null. */
export function installFakeNative(): FakeNative {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<(event: NativeEvent<unknown>) => void>>();
  const fake: FakeNative = {
    calls: [],
    handle: (key, handler) => void handlers.set(key, handler),
    emit(event, payload) {
      for (const listener of listeners.get(event) ?? []) listener({ event, payload });
    },
    callsOf: (key) => fake.calls.filter((call) => call.key === key).map((call) => call.args),
    logs: (level) =>
      fake
        .callsOf("plugin:log|log")
        .filter((args) => level === undefined || args.level === level)
        .map((args) => String(args.message)),
  };
  const transport: NativeTransport = {
    async invoke(key, args = {}) {
      fake.calls.push({ key, args });
      const handler = handlers.get(key);
      return handler ? handler(args) : null;
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  };
  window.__SONAVEL__ = transport;
  return fake;
}

/** A fake whose configuration lives in memory, read and written whole. */
export function installFakeConfig(fake: FakeNative, initial: Partial<Config> = {}): { current: Config } {
  const store = { current: { ...defaultConfig, ...initial } };
  fake.handle("plugin:config|get_config", () => structuredClone(store.current));
  fake.handle("plugin:config|set_config", (args) => {
    store.current = structuredClone(args.config as Config);
    return null;
  });
  return store;
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
