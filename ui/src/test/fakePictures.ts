import { vi } from "vitest";

// jsdom decodes no pictures and draws nothing: a stand-in for the page's
// picture road (an image's decode, createImageBitmap, a canvas's 2D context)
// that records what was decoded, what copies were made and what each canvas
// shows. Every stand-in is a vi spy or stub: vi.restoreAllMocks() and
// vi.unstubAllGlobals() take them away.

/** A copy made with createImageBitmap: of which picture, which part of it, at what size. */
export interface FakeCopy {
  source: string;
  crop: [number, number, number, number];
  width: number;
  height: number;
  closed: boolean;
}

export interface FakePictures {
  /** Sources decoded so far, in order. */
  decoded: string[];
  /** The images decoded so far (a decoded picture is held while its image keeps its source). */
  images: HTMLImageElement[];
  /** The most decodes under way at once so far (each takes a turn of the event loop). */
  mostAtOnce: number;
  /** Copies made so far, in order. */
  copies: FakeCopy[];
  /** The copy drawn last on `canvas`, or null. */
  shownOn(canvas: Element | null): FakeCopy | null;
}

/**
 * Installs the stand-in. Pictures are `size(source)` pixels (1000² unless
 * given); a source `broken(source)` names cannot be decoded; every element
 * measures `box` CSS pixels square.
 */
export function installFakePictures({
  box = 48,
  size = () => [1000, 1000],
  broken = () => false,
}: {
  box?: number;
  size?: (source: string) => [number, number];
  broken?: (source: string) => boolean;
} = {}): FakePictures {
  let atOnce = 0;
  const pictures: FakePictures = {
    decoded: [],
    images: [],
    mostAtOnce: 0,
    copies: [],
    shownOn: (canvas) => (canvas === null ? null : (shown.get(canvas) ?? null)),
  };
  const shown = new WeakMap<Element, FakeCopy>();
  const image = HTMLImageElement.prototype;
  vi.spyOn(image, "naturalWidth", "get").mockImplementation(function (this: HTMLImageElement) {
    return size(this.src)[0];
  });
  vi.spyOn(image, "naturalHeight", "get").mockImplementation(function (this: HTMLImageElement) {
    return size(this.src)[1];
  });
  // jsdom's images have no decode of their own: one that fails, as jsdom cannot
  // decode, stands in once restored.
  if (!Object.hasOwn(image, "decode")) {
    Object.defineProperty(image, "decode", {
      configurable: true,
      writable: true,
      value: () => Promise.reject(new DOMException("no picture decoder", "EncodingError")),
    });
  }
  vi.spyOn(image, "decode").mockImplementation(function (this: HTMLImageElement) {
    if (broken(this.src)) return Promise.reject(new DOMException("cannot decode", "EncodingError"));
    pictures.decoded.push(this.src);
    pictures.images.push(this);
    pictures.mostAtOnce = Math.max(pictures.mostAtOnce, ++atOnce);
    return new Promise<void>((resolve) => setTimeout(() => (atOnce--, resolve()), 0));
  });
  vi.stubGlobal(
    "createImageBitmap",
    vi.fn(async (from: HTMLImageElement, sx: number, sy: number, sw: number, sh: number, options: ImageBitmapOptions) => {
      const copy: FakeCopy = {
        source: from.src,
        crop: [sx, sy, sw, sh],
        width: options.resizeWidth!,
        height: options.resizeHeight!,
        closed: false,
      };
      pictures.copies.push(copy);
      return { width: copy.width, height: copy.height, close: () => (copy.closed = true), copy };
    }),
  );
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement, kind: string) {
    if (kind !== "2d") return null;
    const canvas = this;
    return {
      drawImage: (bitmap: { copy: FakeCopy }) => shown.set(canvas, { ...bitmap.copy }),
    } as unknown as CanvasRenderingContext2D;
  } as HTMLCanvasElement["getContext"]);
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(() => new DOMRect(0, 0, box, box));
  return pictures;
}
