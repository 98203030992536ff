// The shell's window commands that the page uses.
import { invoke, WINDOW_LABEL } from "./native";

export type WindowTheme = "light" | "dark";

/** The window's current theme; a window that reports none counts as light. */
export async function getWindowTheme(): Promise<WindowTheme> {
  const theme = await invoke<WindowTheme | null>("plugin:window|theme", { label: WINDOW_LABEL });
  return theme ?? "light";
}

/** Sets the window's theme; null makes it follow the desktop. */
export async function setWindowTheme(value: WindowTheme | null): Promise<void> {
  await invoke("plugin:window|set_theme", { label: WINDOW_LABEL, value });
}
