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

/** Whether keys sent to `target` are typed into a field: a text input, a text area or a select. */
export function isTextField(target: EventTarget | null): boolean {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

type KeyEvent = Pick<KeyboardEvent, "isComposing" | "keyCode"> | { nativeEvent: Pick<KeyboardEvent, "isComposing" | "keyCode"> };

/**
 * Whether a key press belongs to an input method's composition, such as the
 * Enter that confirms a Chinese or Japanese word: it must not commit the
 * field. WebKit ends the composition before that key's event, so only its
 * key code (229) tells it apart there.
 */
export function isComposing(event: KeyEvent): boolean {
  const native = "nativeEvent" in event ? event.nativeEvent : event;
  return native.isComposing === true || native.keyCode === 229;
}
