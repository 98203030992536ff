import { useEffect } from "react";
import { SHELL_EVENTS, subscribe } from "../../lib/native";
import { applyThemeToUI } from "../../lib/themes";

const preventDefault = (event: Event) => event.preventDefault();

/** Blocks the web view's own drop and context-menu handling; follows the window's theme. */
export function GlobalEvents() {
  useEffect(() => {
    const onContextMenu = (event: Event) => {
      // The development server keeps the web view's menu for inspecting.
      if (!window.location.host.startsWith("localhost:")) event.preventDefault();
    };
    window.addEventListener("dragover", preventDefault);
    window.addEventListener("drop", preventDefault);
    window.addEventListener("contextmenu", onContextMenu);
    const unlistenTheme = subscribe<string>(SHELL_EVENTS.themeChanged, ({ payload }) => applyThemeToUI(payload));
    return () => {
      window.removeEventListener("dragover", preventDefault);
      window.removeEventListener("drop", preventDefault);
      window.removeEventListener("contextmenu", onContextMenu);
      unlistenTheme();
    };
  }, []);
  return null;
}
