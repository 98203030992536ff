import { describe, expect, it } from "vitest";
import { offsetToShow, rowRange } from "./fixedRows";

// 100 rows of 30 px under a 25 px header, in a 600 px high area.
const geometry = { count: 100, rowHeight: 30, top: 25, overscan: 20 };
const maxOffset = 25 + 100 * 30 - 600;

describe("fixed-height rows", () => {
  it.each([
    ["the top", 0, [0, 39]],
    ["the middle", 1525, [30, 89]],
    ["the end", maxOffset, [60, 99]],
    // A shorter list clamps the offset before the browser reports it.
    ["an offset beyond the end", 99999, [60, 99]],
  ])("draws the visible rows of %s and 20 beyond each edge", (_, scrollTop, range) => {
    expect(rowRange(scrollTop, 600, geometry)).toEqual(range);
  });

  it("draws nothing for an empty list or an area not laid out", () => {
    for (const [viewport, count] of [[600, 0], [0, 100]]) {
      const [first, last] = rowRange(0, viewport!, { ...geometry, count: count! });
      expect(last).toBeLessThan(first);
    }
  });

  it.each([
    // Row 5 spans 175-205: wholly in view at the top.
    ["a row in view stays", 5, 0, null],
    // Row 18 spans 565-595: it reaches into the last 22 px, so it goes to the bottom with 22 px free.
    ["a row in the bottom margin goes to the bottom", 18, 0, 595 + 22 - 600],
    ["a row below goes to the bottom", 50, 0, 25 + 51 * 30 + 22 - 600],
    // Rows are placed below the header when brought to the top.
    ["a row above goes to the top", 10, 900, 300],
    ["the last row goes to the end of the list", 99, 0, maxOffset],
    ["the first row goes to the very top", 0, 500, 0],
  ])("%s", (_, position, scrollTop, expected) => {
    expect(offsetToShow(position, scrollTop, 600, geometry, 22)).toBe(expected);
  });
});
