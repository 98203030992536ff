import { describe, expect, it } from "vitest";
import { clickRow, keyOnList, moveEntry, pressRow, shownList, type Selection } from "./selection";

const ids = Array.from({ length: 10 }, (_, i) => `t${i}`);
const list = shownList(ids);
const sel = (...positions: number[]): Selection => new Set(positions.map((p) => ids[p]!));
const positions = (selection: Selection) => [...selection].map((id) => ids.indexOf(id));

const none = { ctrlKey: false, metaKey: false, shiftKey: false };
const ctrl = { ...none, ctrlKey: true };
const shift = { ...none, shiftKey: true };
const meta = { ...none, metaKey: true };

describe("selection by pointer", () => {
  it.each([
    ["plain press on an unselected row", sel(3, 5), { button: 0, ...none }, 7, [7]],
    ["plain press on a selected row keeps a multiple selection", sel(3, 5), { button: 0, ...none }, 5, [3, 5]],
    ["ctrl toggles a row on, at the end of the order", sel(5, 3), { button: 0, ...ctrl }, 1, [5, 3, 1]],
    ["ctrl toggles a selected row off", sel(3, 5), { button: 0, ...ctrl }, 3, [5]],
    ["shift below the selection fills from the first selected", sel(3, 5), { button: 0, ...shift }, 9, [3, 5, 4, 6, 7, 8, 9]],
    ["shift above the selection fills to the last selected", sel(3, 5), { button: 0, ...shift }, 1, [3, 5, 1, 2, 4]],
    ["shift with nothing selected takes the row alone", sel(), { button: 0, ...shift }, 4, [4]],
    ["the secondary modifier changes nothing", sel(3), { button: 0, ...meta }, 6, [3]],
    ["right press on an unselected row selects it alone", sel(3, 5), { button: 2, ...none }, 8, [8]],
    ["right press on a selected row keeps the selection", sel(1, 2, 3, 4, 5), { button: 2, ...none }, 2, [1, 2, 3, 4, 5]],
    ["middle press changes nothing", sel(3), { button: 1, ...none }, 6, [3]],
  ] as const)("%s", (_, before, event, position, expected) => {
    const after = pressRow(before, event, ids[position]!, position, list);
    expect(positions(after)).toEqual(expected);
  });

  it("shift range ignores selected ids the list no longer shows", () => {
    const hidden = new Set(["gone", ids[4]!]);
    expect([...pressRow(hidden, { button: 0, ...shift }, ids[6]!, 6, list)]).toEqual(["gone", "t4", "t5", "t6"]);
  });

  it("a plain click narrows a multiple selection to the row; a modified click keeps it", () => {
    expect(positions(clickRow(sel(1, 2, 3), { button: 0, ...none }, ids[2]!))).toEqual([2]);
    const kept = sel(1, 2, 3);
    expect(clickRow(kept, { button: 0, ...ctrl }, ids[2]!)).toBe(kept);
  });
});

describe("selection by keys", () => {
  const key = (k: string, mods = none) => ({ key: k, ...mods });
  it.each([
    ["ArrowUp on the first row keeps it", sel(0), key("ArrowUp"), [0], 0],
    ["ArrowUp moves above the first selected", sel(4, 7), key("ArrowUp"), [3], 3],
    ["shift ArrowUp puts the row first in the order", sel(4, 7), key("ArrowUp", shift), [3, 4, 7], 3],
    ["ArrowUp with nothing selected takes the first row", sel(), key("ArrowUp"), [0], 0],
    ["ArrowDown with nothing selected takes the first row", sel(), key("ArrowDown"), [0], 0],
    ["ArrowDown moves below the last selected", sel(4, 2), key("ArrowDown"), [5], 5],
    ["shift ArrowDown adds at the end", sel(4, 2), key("ArrowDown", shift), [4, 2, 5], 5],
    ["ArrowDown on the last row keeps it", sel(9), key("ArrowDown"), [9], 9],
  ] as const)("%s", (_, before, event, expected, scrollTo) => {
    const outcome = keyOnList(before, event, list);
    expect(positions(outcome.selection)).toEqual(expected);
    expect(outcome.scrollTo).toBe(scrollTo);
    expect(outcome.handled).toBe(true);
  });

  it("ctrl+a selects every row in list order; a plain a is not the list's", () => {
    expect(positions(keyOnList(sel(5), key("a", ctrl), list).selection)).toEqual(ids.map((_, i) => i));
    expect(keyOnList(sel(5), key("a"), list).handled).toBe(false);
  });

  it("Enter plays from the first selected row in list order", () => {
    expect(keyOnList(sel(7, 2, 5), key("Enter"), list).play).toBe(2);
    expect(keyOnList(sel(), key("Enter"), list).play).toBeUndefined();
  });

  it("arrow keys in an empty list do nothing", () => {
    const empty = shownList([]);
    const before = sel();
    expect(keyOnList(before, key("ArrowDown"), empty).selection).toBe(before);
  });
});

describe("moving an entry", () => {
  it.each([
    [0, 3, ["b", "c", "d", "a", "e"]],
    [4, 1, ["a", "e", "b", "c", "d"]],
    [2, 2, ["a", "b", "c", "d", "e"]],
  ])("from %i to %i", (from, to, expected) => {
    expect(moveEntry(["a", "b", "c", "d", "e"], from, to)).toEqual(expected);
  });
});
