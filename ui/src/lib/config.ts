// Reads and writes the configuration. The native side stores whole records
// only, so every write reads the current record and sends it back changed.
// Writes are queued one after another: two overlapping writes would otherwise
// each send the record as it stood before the other, and one change would be
// lost.
import { getInjectedConfig, invoke } from "./native";
import { logAndNotify } from "./notify";
import type { Config } from "./types";

let writes: Promise<void> = Promise.resolve();

function queueWrite(change: (current: Config) => Config): Promise<void> {
  const run = writes.then(async () => {
    const current = await ConfigBridge.getAll();
    try {
      await invoke<null>("plugin:config|set_config", { config: change(current) });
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

  getAll(): Promise<Config> {
    return invoke<Config>("plugin:config|get_config");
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
};
