import { useEffect, type RefObject } from "react";
import { isTextField } from "../lib/keyboard";

type Target = string | Element | Document | RefObject<Element | null>;

interface KeyBindingProps {
  onKey: (event: KeyboardEvent) => void;
  type?: "keydown" | "keyup" | "keypress";
  target?: Target;
  preventInputConflict?: boolean;
  preventContentEditableConflict?: boolean;
  preventDefault?: boolean;
  stopPropagation?: boolean;
}

function resolveTarget(target: Target | undefined): EventTarget | null {
  if (target === undefined) return document;
  if (typeof target === "string") {
    const found = document.querySelector(target);
    if (!found) throw new Error(`Selector "${target}" returned null (on keybinding mount)`);
    return found;
  }
  if ("current" in target) return target.current;
  return target;
}

function isInContentEditable(element: Element): boolean {
  return element.closest('[contenteditable]:not([contenteditable="false"])') !== null;
}

/** Listens to keys while mounted; renders nothing. */
export function KeyBinding({
  onKey,
  type = "keydown",
  target,
  preventInputConflict,
  preventContentEditableConflict,
  preventDefault,
  stopPropagation,
}: KeyBindingProps) {
  const eventTarget = resolveTarget(target);
  useEffect(() => {
    if (!eventTarget) return;
    const handler = (event: Event) => {
      const from = event.target;
      if (!from) return;
      if (from instanceof Element) {
        if (preventInputConflict && isTextField(from)) return;
        if (preventContentEditableConflict && isInContentEditable(from)) return;
      }
      if (preventDefault) event.preventDefault();
      if (stopPropagation) event.stopPropagation();
      onKey(event as KeyboardEvent);
    };
    eventTarget.addEventListener(type, handler);
    return () => eventTarget.removeEventListener(type, handler);
  }, [eventTarget, onKey, type, preventInputConflict, preventContentEditableConflict, preventDefault, stopPropagation]);
  return null;
}
