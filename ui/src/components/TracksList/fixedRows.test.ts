import { describe, expect, it } from "vitest";
import { Virtualizer } from "@tanstack/react-virtual";
import { fixedRowOptions } from "./fixedRows";

// 100 rows of 30 px under a 25 px header, in a 600 px high area.
const count = 100;
const maxOffset = 25 + 100 * 30 - 600;

/** The list's virtualiser over a scrolling area of `height` scrolled to `scrollTop`. */
function virtualiser(scrollTop: number, height = 600, rows = count) {
  const element = document.createElement("div");
  Object.defineProperty(element, "clientHeight", { value: height });
  Object.defineProperty(element, "scrollHeight", { value: 25 + rows * 30 });
  const written: number[] = [];
  const instance = new Virtualizer<HTMLDivElement, HTMLDivElement>({
    ...fixedRowOptions(30),
    count: rows,
    getScrollElement: () => element,
    initialOffset: scrollTop,
    observeElementRect: (_, report) => report({ width: 800, height }),
    observeElementOffset: () => undefined,
    scrollToFn: (offset) => written.push(offset),
  });
  instance._willUpdate();
  const drawn = () => instance.getVirtualItems().map((item) => item.index);
  return { instance, drawn };
}

describe("the track list's virtualiser", () => {
  it.each([
    ["the top", 0, [0, 39]],
    ["the middle", 1525, [30, 89]],
    ["the end", maxOffset, [60, 99]],
    // A shorter list clamps the offset before the browser reports it.
    ["an offset beyond the end", 99999, [60, 99]],
  ])("draws the visible rows of %s and 20 beyond each edge", (_, scrollTop, [first, last]) => {
    const drawn = virtualiser(scrollTop).drawn();
    expect([drawn[0], drawn.at(-1)]).toEqual([first, last]);
    expect(drawn).toHaveLength(last! - first! + 1);
  });

  it("places rows by position under the header", () => {
    const item = virtualiser(1525).instance.getVirtualItems()[0]!;
    expect(item).toMatchObject({ index: 30, start: 25 + 30 * 30, size: 30 });
  });

  it("draws nothing for an empty list or an area not laid out", () => {
    expect(virtualiser(0, 600, 0).drawn()).toEqual([]);
    expect(virtualiser(0, 0).drawn()).toEqual([]);
  });

  it.each([
    // Row 5 spans 175-205: wholly in view at the top.
    ["a row in view stays", 5, 0, 0],
    // Row 18 spans 565-595: it reaches into the last 22 px, so it goes to the bottom with 22 px free.
    ["a row in the bottom margin goes to the bottom", 18, 0, 595 + 22 - 600],
    ["a row below goes to the bottom", 50, 0, 25 + 51 * 30 + 22 - 600],
    // Rows are placed below the header when brought to the top.
    ["a row above goes to the top", 10, 900, 300],
    ["the last row goes to the end of the list", 99, 0, maxOffset],
    ["the first row goes to the very top", 0, 500, 0],
  ])("scrolling into view: %s", (_, position, scrollTop, expected) => {
    const [offset] = virtualiser(scrollTop).instance.getOffsetForIndex(position, "auto")!;
    expect(offset).toBe(expected);
  });
});
