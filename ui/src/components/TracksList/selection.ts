// The track list's selection: an insertion-ordered set of track ids. Commands
// act on the ids in that order; the keys and Shift ranges work on positions
// in the shown list, found through an id → position map built once per list.
import { hasNoModifier, isPrimaryModifier, isSecondaryModifier } from "../../lib/keyboard";

export type Selection = ReadonlySet<string>;

export interface PointerLike {
  button: number;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export interface ShownList {
  ids: readonly string[];
  positions: ReadonlyMap<string, number>;
}

/**
 * The shown list's ids and id → position map, each built on first use: a
 * keystroke in the search box gives a new list, and most lists are never
 * asked for a position before the next one replaces them.
 */
export function shownList(ids: readonly string[] | (() => readonly string[])): ShownList {
  let idList = typeof ids === "function" ? undefined : ids;
  let positionMap: Map<string, number> | undefined;
  return {
    get ids() {
      idList ??= (ids as () => readonly string[])();
      return idList;
    },
    get positions() {
      if (positionMap === undefined) {
        positionMap = new Map();
        const all = this.ids;
        // The first occurrence counts when an id stands twice.
        for (let index = 0; index < all.length; index++) {
          if (!positionMap.has(all[index]!)) positionMap.set(all[index]!, index);
        }
      }
      return positionMap;
    },
  };
}

/** The shown list of a list of tracks (or anything with an id). */
export function shownListOf(items: readonly { id: string }[]): ShownList {
  return shownList(() => items.map((item) => item.id));
}

/** First and last positions of the selected rows that the list shows, or null. */
export function selectedBounds(selection: Selection, list: ShownList): [number, number] | null {
  let first = Infinity;
  let last = -Infinity;
  for (const id of selection) {
    const position = list.positions.get(id);
    if (position === undefined) continue;
    if (position < first) first = position;
    if (position > last) last = position;
  }
  return first === Infinity ? null : [first, last];
}

/**
 * A press (mouse-down) on the row `id` at `position`. Returns the same
 * selection object when nothing changes.
 */
export function pressRow(selection: Selection, event: PointerLike, id: string, position: number, list: ShownList): Selection {
  const selected = selection.has(id);
  if (hasNoModifier(event) && selected) return selection;
  if (!(event.button === 0 || (event.button === 2 && !selected))) return selection;
  if (isPrimaryModifier(event)) {
    const next = new Set(selection);
    if (selected) next.delete(id);
    else next.add(id);
    return next;
  }
  if (event.shiftKey) {
    if (selection.size === 0) return new Set([id]);
    const [first, last] = selectedBounds(selection, list) ?? [position, position];
    const next = new Set(selection);
    const to = Math.max(position, last);
    for (let i = Math.min(position, first); i <= to; i++) next.add(list.ids[i]!);
    return next;
  }
  if (isSecondaryModifier(event)) return selection;
  return new Set([id]);
}

/** A click (press and release) on a row: without modifiers the row alone. */
export function clickRow(selection: Selection, event: PointerLike, id: string): Selection {
  if (!hasNoModifier(event)) return selection;
  if (selection.size === 1 && selection.has(id)) return selection;
  return new Set([id]);
}

export interface KeyOutcome {
  selection: Selection;
  /** Position to scroll into view. */
  scrollTo?: number;
  /** Position to start playback at (Enter). */
  play?: number;
  /** The key was the list's own: its default action is prevented. */
  handled: boolean;
}

export function keyOnList(selection: Selection, event: KeyLike, list: ShownList): KeyOutcome {
  const count = list.ids.length;
  switch (event.key) {
    case "Enter": {
      const bounds = selectedBounds(selection, list);
      return { selection, handled: true, ...(bounds ? { play: bounds[0] } : {}) };
    }
    case "a":
      if (!isPrimaryModifier(event)) return { selection, handled: false };
      return { selection: new Set(list.ids), handled: true };
    case "ArrowUp": {
      if (count === 0) return { selection, handled: true };
      const bounds = selectedBounds(selection, list);
      const target = bounds === null || bounds[0] === 0 ? 0 : bounds[0] - 1;
      const id = list.ids[target]!;
      if (!event.shiftKey) return { selection: new Set([id]), scrollTo: target, handled: true };
      const next = new Set([id]);
      for (const other of selection) next.add(other);
      return { selection: next, scrollTo: target, handled: true };
    }
    case "ArrowDown": {
      if (count === 0) return { selection, handled: true };
      const bounds = selectedBounds(selection, list);
      const target = bounds === null ? 0 : Math.min(bounds[1] + 1, count - 1);
      const id = list.ids[target]!;
      if (!event.shiftKey) return { selection: new Set([id]), scrollTo: target, handled: true };
      const next = new Set(selection);
      next.add(id);
      return { selection: next, scrollTo: target, handled: true };
    }
    default:
      return { selection, handled: false };
  }
}

/** The dragged entry taken out and put in at the dropped-on entry's position. */
export function moveEntry<T>(list: readonly T[], from: number, to: number): T[] {
  const next = [...list];
  const [moved] = next.splice(from, 1);
  if (moved !== undefined) next.splice(to, 0, moved);
  return next;
}
