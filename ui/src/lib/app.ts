// The remaining own commands: window, menu bar, start view, sleep blocking.
import { ConfigBridge } from "./config";
import { invoke } from "./native";
import type { DefaultView } from "./types";

export const AppBridge = {
  async showMenu(): Promise<void> {
    await invoke("plugin:app-menu|show");
  },
  async hideMenu(): Promise<void> {
    await invoke("plugin:app-menu|hide");
  },
  async showWindow(): Promise<void> {
    await invoke("plugin:app-menu|show_window");
  },
  async setDefaultView(view: DefaultView): Promise<void> {
    await invoke("plugin:default-view|set", { defaultView: view });
  },
  async toggleSleepBlocker(enabled: unknown): Promise<void> {
    await invoke(enabled === true ? "plugin:sleepblocker|enable" : "plugin:sleepblocker|disable");
  },
  toggleWaylandCompat(enabled: boolean): Promise<void> {
    return ConfigBridge.set("wayland_compat", enabled);
  },
};
