import { useCallback, useEffect } from "react";
import { AppBridge } from "../lib/app";
import { ConfigBridge } from "../lib/config";
import { isTextField } from "../lib/keyboard";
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
    }
  }, []);

  useLoneAlt(toggleMenuBar);

  return <KeyBinding onKey={onKey} preventInputConflict />;
}

/**
 * Calls `action` when Alt is pressed and released on its own, outside a text
 * field: not when another key or a button is pressed meanwhile (Alt+Tab,
 * Alt+F, Ctrl+Alt+I), nor when the window loses the focus while Alt is down
 * (the desktop's window switcher). A held Alt is one press, however long.
 */
function useLoneAlt(action: () => unknown) {
  useEffect(() => {
    let armed = false;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Alt") {
        armed = false;
        return;
      }
      if (event.repeat) return;
      armed = !event.ctrlKey && !event.shiftKey && !event.metaKey && !isTextField(event.target);
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.key !== "Alt") return;
      const lone = armed;
      armed = false;
      if (lone) void action();
    };
    const disarm = () => void (armed = false);
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("keyup", onKeyUp, true);
    // WebKit sends no "pointerdown" for a press while it still counts an earlier
    // button as held (after a native context menu): the mouse press counts too.
    document.addEventListener("pointerdown", disarm, true);
    document.addEventListener("mousedown", disarm, true);
    window.addEventListener("blur", disarm);
    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("keyup", onKeyUp, true);
      document.removeEventListener("pointerdown", disarm, true);
      document.removeEventListener("mousedown", disarm, true);
      window.removeEventListener("blur", disarm);
    };
  }, [action]);
}
