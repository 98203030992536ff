import { useCallback } from "react";
import { AppBridge } from "../lib/app";
import { ConfigBridge } from "../lib/config";
import { logAndNotify } from "../lib/notify";
import { player } from "../lib/player";
import { KeyBinding } from "./KeyBinding";

/** Seconds that ArrowLeft and ArrowRight move the playing track by. */
export const SEEK_STEP = 10;

/** Shows the native menu bar when it is hidden, hides it when it is shown; failures only go to the log. */
export async function toggleMenuBar(): Promise<void> {
  try {
    if ((await ConfigBridge.get("menu_bar_visible")) === true) await AppBridge.hideMenu();
    else await AppBridge.showMenu();
  } catch (error) {
    logAndNotify(error, "Failed to toggle the menu bar", true, true);
  }
}

/** Play/pause, seeking and the menu bar from anywhere but a text field; held modifiers do not matter. */
export function GlobalKeyBindings() {
  const onKey = useCallback((event: KeyboardEvent) => {
    switch (event.key) {
      case " ":
        event.preventDefault();
        event.stopPropagation();
        void player.playPause();
        break;
      case "ArrowLeft":
      case "ArrowRight":
        event.preventDefault();
        event.stopPropagation();
        player.setCurrentTime(player.getCurrentTime() + (event.key === "ArrowLeft" ? -SEEK_STEP : SEEK_STEP));
        break;
      case "Alt":
        // A held key is one press: its repeats would flip the bar (and store the flag) many times a second.
        if (!event.repeat) void toggleMenuBar();
        break;
    }
  }, []);

  return <KeyBinding onKey={onKey} preventInputConflict />;
}
