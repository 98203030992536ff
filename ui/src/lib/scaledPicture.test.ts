// Covers drawn down once: shared while they are made, kept within their bound,
// made one at a time, and not made for no one.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { settle } from "../test/fakeNative";
import { installFakePictures, type FakePictures } from "../test/fakePictures";
import { KEPT_COPIES_BYTES, coverCopy, fillCrop, fitCrop, forgetCoverCopies } from "./scaledPicture";

const [A, B, C] = ["a", "b", "c"].map((name) => `asset://localhost/%2Fmusic%2F${name}%2Fcover.jpg`) as [string, string, string];

let pictures: FakePictures;
beforeEach(() => {
  pictures = installFakePictures();
  forgetCoverCopies();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

it.each([
  ["a square into a square", [1000, 1000, 48, 48], [0, 0, 1000, 1000, 48, 48]],
  ["a wide picture: its middle", [2000, 1000, 48, 48], [500, 0, 1000, 1000, 48, 48]],
  ["a tall picture: its middle", [300, 900, 48, 48], [0, 300, 300, 300, 48, 48]],
  ["a small picture is enlarged", [20, 20, 48, 48], [0, 0, 20, 20, 48, 48]],
])("filling a box, %s", (_, [w, h, width, height], expected) => {
  const crop = fillCrop(w!, h!, width!, height!);
  expect([crop.sx, crop.sy, crop.sw, crop.sh, crop.width, crop.height]).toEqual(expected);
});

it.each([
  ["a wide picture within 512", [2000, 1000], [512, 256]],
  ["a small picture is not enlarged", [300, 200], [300, 200]],
])("fitting, %s", (_, [w, h], expected) => {
  const crop = fitCrop(w!, h!, 512);
  expect([crop.sx, crop.sy, crop.sw, crop.sh, crop.width, crop.height]).toEqual([0, 0, w, h, ...expected]);
});

it("a cover asked for at once in many places and sizes is decoded once, one decode at a time, and let go after", async () => {
  const copies = await Promise.all([coverCopy(A, 32, 32), coverCopy(A, 32, 32), coverCopy(A, 32, 32), coverCopy(A, 240, 240), coverCopy(B, 32, 32)]);
  expect(copies.map((copy) => copy && [copy.width, copy.height])).toEqual([[32, 32], [32, 32], [32, 32], [240, 240], [32, 32]]);
  expect(copies[0]).toBe(copies[2]);
  expect(pictures.decoded).toEqual([A, B]);
  expect(pictures.mostAtOnce).toBe(1);
  await settle();
  expect(pictures.images.map((image) => image.hasAttribute("src"))).toEqual([false, false]);
  // Asked for again later: kept, not decoded again.
  expect(await coverCopy(A, 32, 32)).toBe(copies[0]);
  expect(pictures.decoded).toEqual([A, B]);
});

it("a copy no one waits for any more when its turn comes is not made", async () => {
  const first = coverCopy(A, 48, 48);
  const leaving = new AbortController();
  const passed = coverCopy(B, 48, 48, leaving.signal);
  const staying = new AbortController();
  const shared = [coverCopy(C, 48, 48, leaving.signal), coverCopy(C, 48, 48, staying.signal)];
  leaving.abort();
  expect(await passed).toBeNull();
  expect(await shared[0]).toBeNull();
  expect(await shared[1]).not.toBeNull();
  await first;
  expect(pictures.decoded).toEqual([A, C]);
});

it("the kept copies stay within their bound, the least recently used going first", async () => {
  // Two copies of this side fill the bound.
  const side = Math.floor(Math.sqrt(KEPT_COPIES_BYTES / 2 / 4));
  await coverCopy(A, side, side);
  await coverCopy(B, side, side);
  await coverCopy(C, 32, 32);
  // A went; B and C stayed.
  await coverCopy(B, side, side);
  await coverCopy(C, 32, 32);
  await coverCopy(A, side, side);
  expect(pictures.decoded).toEqual([A, B, C, A]);
});

it("a picture that cannot be decoded gives no copy, and is tried again when asked again", async () => {
  pictures = installFakePictures({ broken: (source) => source === B });
  expect(await coverCopy(B, 48, 48)).toBeNull();
  vi.stubGlobal("createImageBitmap", undefined);
  expect(await coverCopy(A, 48, 48)).toBeNull();
  vi.unstubAllGlobals();
  pictures = installFakePictures();
  expect(await coverCopy(A, 48, 48)).not.toBeNull();
  expect(pictures.decoded).toEqual([A]);
});
