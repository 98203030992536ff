// Reads and writes the configuration. The native side stores whole records
// only, so every write reads the current record and sends it back changed.
// Writes are queued one after another: two overlapping writes would otherwise
// each send the record as it stood before the other, and one change would be
// lost.
import { getInjectedConfig, invoke } from "./native";
import { logAndNotify } from "./notify";
import type { Config } from "./types";

let writes: Promise<void> = Promise.resolve();

const readConfig = () => invoke<Config>("plugin:config|get_config");

/**
 * Queues a read-modify-write of the whole record. `change` sees the record as
 * the writes queued before it left it; it returns the record to send, or
 * null to send nothing.
 */
function queueWrite(change: (current: Config) => Config | null): Promise<void> {
  const run = writes.then(async () => {
    const next = change(await readConfig());
    if (next === null) return;
    try {
      await invoke<null>("plugin:config|set_config", { config: next });
    } catch (error) {
      logAndNotify(error);
    }
  });
  // A failed read must not stop the writes queued behind it.
  writes = run.catch(() => {});
  return run;
}

export const ConfigBridge = {
  getInitial<K extends keyof Config>(key: K): Config[K] {
    const config = getInjectedConfig();
    if (config === undefined) throw new Error("Config has not been injected from the back-end");
    return config[key];
  },

  /** The current record; a read waits for the writes queued before it, so it never misses one. */
  async getAll(): Promise<Config> {
    await writes;
    return readConfig();
  },

  async get<K extends keyof Config>(key: K): Promise<Config[K]> {
    const config = await ConfigBridge.getAll();
    return config[key];
  },

  set<K extends keyof Config>(key: K, value: Config[K]): Promise<void> {
    return queueWrite((current) => ({ ...current, [key]: value }));
  },

  multiSet(values: Partial<Config>): Promise<void> {
    return queueWrite((current) => ({ ...current, ...values }));
  },

  /**
   * Writes the key's new value computed from its current one, in the write
   * queue, so overlapping updates each see the one before. `change` returns
   * undefined to leave the record as it is (nothing is written).
   */
  update<K extends keyof Config>(key: K, change: (value: Config[K]) => Config[K] | undefined): Promise<void> {
    return queueWrite((current) => {
      const value = change(current[key]);
      return value === undefined ? null : { ...current, [key]: value };
    });
  },
};
