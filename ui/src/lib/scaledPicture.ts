// Pictures drawn down once to the pixels they are shown at.
//
// The web view draws an image scaled down from the whole decoded picture every
// time the part of the page around it is painted again, and to do so builds
// the picture's halved copies (a third of its decoded size again) anew unless
// they fit its cache: a 7200² scan (52 megapixels) costs some 100 ms a paint.
// The header is painted again with every time update of the playing track,
// four times a second, and with it whatever shares its painted tiles (the open
// queue, the top of an album list). A copy at the shown size is drawn as it
// is, at no such cost, and the whole decoded picture is let go as soon as the
// copy is made.
//
// Copies are made one at a time: a decoded picture can take a quarter of a
// gigabyte, and a page of albums asks for many. A copy no one waits for any
// more when its turn comes is not made.

/** The part of a picture to take (`sx`, `sy`, `sw`, `sh`) and the size to draw it at. */
export interface PictureCrop {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  width: number;
  height: number;
}

/** The centre of a `w`×`h` picture that fills a `width`×`height` box, as `object-fit: cover` shows it. */
export function fillCrop(w: number, h: number, width: number, height: number): PictureCrop {
  const scale = Math.max(width / w, height / h);
  const sw = Math.max(1, Math.min(w, Math.round(width / scale)));
  const sh = Math.max(1, Math.min(h, Math.round(height / scale)));
  return { sx: Math.floor((w - sw) / 2), sy: Math.floor((h - sh) / 2), sw, sh, width, height };
}

/** The whole `w`×`h` picture within `side` pixels each way, never enlarged. */
export function fitCrop(w: number, h: number, side: number): PictureCrop {
  const scale = Math.min(1, side / Math.max(w, h));
  return {
    sx: 0,
    sy: 0,
    sw: w,
    sh: h,
    width: Math.max(1, Math.round(w * scale)),
    height: Math.max(1, Math.round(h * scale)),
  };
}

// The copy being made, and those waiting for their turn.
let turns: Promise<unknown> = Promise.resolve();
let queued = 0;
// The picture decoded for the copy made last: the next copies of the same
// picture (the same cover in the bar, the queue, beside its album and for the
// media session) are made from it. Let go when no copy waits any more.
let decoded: { source: string; image: Promise<HTMLImageElement | null> } | null = null;

/**
 * Decodes the picture at `source` (an image URL: data or asset) and resolves
 * to the part `crop` chooses for its size, drawn at the size it gives; null
 * when the picture cannot be decoded or drawn, or when `wanted` says, once its
 * turn has come, that no one waits for it any more.
 */
export function scaledPicture(
  source: string,
  crop: (w: number, h: number) => PictureCrop,
  wanted: () => boolean = () => true,
): Promise<ImageBitmap | null> {
  queued++;
  const made = turns.then(async () => {
    try {
      return wanted() ? await drawnDown(source, crop) : null;
    } finally {
      if (--queued === 0) letGo();
    }
  });
  turns = made.then(() => undefined);
  return made;
}

async function drawnDown(source: string, crop: (w: number, h: number) => PictureCrop): Promise<ImageBitmap | null> {
  if (decoded?.source !== source) {
    letGo();
    decoded = { source, image: decode(source) };
  }
  const image = await decoded.image;
  if (image === null) return null;
  try {
    const { sx, sy, sw, sh, width, height } = crop(image.naturalWidth, image.naturalHeight);
    return await createImageBitmap(image, sx, sy, sw, sh, { resizeWidth: width, resizeHeight: height, resizeQuality: "high" });
  } catch {
    return null;
  }
}

/** The picture at `source` decoded, or null when it cannot be. */
async function decode(source: string): Promise<HTMLImageElement | null> {
  const image = new Image();
  image.decoding = "async";
  // Asked for as the page's own (the asset protocol allows the page's origin), so
  // that a copy's pixels can be read back, as the media session's artwork is.
  image.crossOrigin = "anonymous";
  image.src = source;
  try {
    await image.decode();
    return image.naturalWidth > 0 && image.naturalHeight > 0 ? image : null;
  } catch {
    return null;
  }
}

/** Lets the decoded picture go: only the copies are shown. */
function letGo(): void {
  const held = decoded;
  decoded = null;
  void held?.image.then((image) => image?.removeAttribute("src"));
}

/** Most bytes the kept copies may take, their sources (a data URL can be tens of megabytes) counted in. */
export const KEPT_COPIES_BYTES = 32 * 1024 * 1024;

interface Making {
  copy: Promise<ImageBitmap | null>;
  waiting: number;
}

// Copies made, by size and source, the least recently used first; copies on their way.
const kept = new Map<string, { copy: ImageBitmap; bytes: number }>();
let keptBytes = 0;
const making = new Map<string, Making>();

function keep(key: string, copy: ImageBitmap): void {
  const bytes = copy.width * copy.height * 4 + key.length * 2;
  if (bytes > KEPT_COPIES_BYTES) return;
  kept.set(key, { copy, bytes });
  keptBytes += bytes;
  for (const [old, entry] of kept) {
    if (keptBytes <= KEPT_COPIES_BYTES) break;
    kept.delete(old);
    keptBytes -= entry.bytes;
  }
}

/**
 * The cover at `source` drawn down to fill `width`×`height` device pixels:
 * made once and kept (the same cover shown again, in the same size, is not
 * decoded again), shared by everyone who asks for it at once. Null when it
 * cannot be made, or when `signal` has ended the asking. The copy is shared:
 * draw it, never close it.
 */
export function coverCopy(source: string, width: number, height: number, signal?: AbortSignal): Promise<ImageBitmap | null> {
  const key = `${width}x${height} ${source}`;
  const found = kept.get(key);
  if (found !== undefined) {
    // Now the most recently used.
    kept.delete(key);
    kept.set(key, found);
    return Promise.resolve(found.copy);
  }
  let entry = making.get(key);
  if (entry === undefined) {
    const made: Making = { copy: Promise.resolve(null), waiting: 0 };
    made.copy = scaledPicture(source, (w, h) => fillCrop(w, h, width, height), () => made.waiting > 0).then((copy) => {
      making.delete(key);
      if (copy !== null) keep(key, copy);
      return copy;
    });
    making.set(key, made);
    entry = made;
  }
  const asked = entry;
  asked.waiting++;
  signal?.addEventListener("abort", () => asked.waiting--, { once: true });
  return asked.copy.then((copy) => (signal?.aborted ? null : copy));
}

/** Forgets every kept copy (for tests). */
export function forgetCoverCopies(): void {
  kept.clear();
  keptBytes = 0;
}
