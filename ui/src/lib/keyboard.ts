import { getPlatform } from "./native";

type ModifierEvent = Pick<KeyboardEvent | MouseEvent, "ctrlKey" | "metaKey" | "shiftKey">;

/** Ctrl, or Command on macOS. */
export function isPrimaryModifier(event: ModifierEvent): boolean {
  return getPlatform() === "macos" ? event.metaKey : event.ctrlKey;
}

/** Meta, or Ctrl on macOS. */
export function isSecondaryModifier(event: ModifierEvent): boolean {
  return getPlatform() === "macos" ? event.ctrlKey : event.metaKey;
}

export function hasNoModifier(event: ModifierEvent): boolean {
  return !event.metaKey && !event.ctrlKey && !event.shiftKey;
}
