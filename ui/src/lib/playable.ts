// What the audio element is given of a local file played from memory.
//
// The web view plays a blob through a media pipeline that reads it through a
// 2 MiB ring buffer, and the demuxers read a file's leading tags in one piece:
// a whole ID3v2 tag, each FLAC metadata block, the whole MP4 "moov" box. A
// read larger than the ring buffer comes back with bytes already overwritten
// (a 20 MB picture in an MP3's tag: "Could not detect type of contents",
// MediaError 4; pictures of 14.5 MB in a FLAC: garbage metadata, or a crashed
// web process). So when a file carries more than a mebibyte of such metadata,
// the element gets the file without it: the tags and pictures are the
// library's business, not the element's, and the sound is left untouched.

/** Metadata below this size reaches the element as it is. */
export const LARGE_METADATA = 1 << 20;

type Part = Uint8Array<ArrayBuffer>;

const ascii = (bytes: Uint8Array, at: number, length: number) => String.fromCharCode(...bytes.subarray(at, at + length));

/** Size of the ID3v2 tag at `offset` (header, body and footer), or 0 when none starts there. */
function id3TagSize(bytes: Uint8Array, offset: number): number {
  const h = bytes.subarray(offset, offset + 10);
  if (h.length < 10 || ascii(h, 0, 3) !== "ID3" || h[3] === 0xff || h[4] === 0xff) return 0;
  // The size is "synchsafe": 7 bits a byte.
  if ((h[6]! | h[7]! | h[8]! | h[9]!) & 0x80) return 0;
  const body = (h[6]! << 21) | (h[7]! << 14) | (h[8]! << 7) | h[9]!;
  const footer = h[5]! & 0x10 ? 10 : 0;
  return 10 + body + footer;
}

const FLAC_STREAMINFO = 0;
const FLAC_SEEKTABLE = 3;

/**
 * A FLAC stream with only the metadata blocks that playing needs (the stream's
 * description and its seek table), or null when the file is not one we can
 * read block by block.
 */
function flacParts(bytes: Part, start: number): { parts: Part[]; dropped: number } | null {
  const kept: { header: Part; body: Part }[] = [];
  let at = start + 4;
  let dropped = 0;
  for (;;) {
    const h = bytes.subarray(at, at + 4);
    if (h.length < 4) return null;
    const last = (h[0]! & 0x80) !== 0;
    const type = h[0]! & 0x7f;
    const length = (h[1]! << 16) | (h[2]! << 8) | h[3]!;
    if (type === 127 || at + 4 + length > bytes.length) return null;
    if (type === FLAC_STREAMINFO || type === FLAC_SEEKTABLE) kept.push({ header: h, body: bytes.subarray(at + 4, at + 4 + length) });
    else dropped += 4 + length;
    at += 4 + length;
    if (last) break;
  }
  // The stream's description comes first in every FLAC file.
  if (kept.length === 0 || (kept[0]!.header[0]! & 0x7f) !== FLAC_STREAMINFO) return null;
  const parts: Part[] = [bytes.subarray(start, start + 4)];
  kept.forEach(({ header, body }, i) => {
    const copy = new Uint8Array(header);
    copy[0] = (copy[0]! & 0x7f) | (i === kept.length - 1 ? 0x80 : 0);
    parts.push(copy, body);
  });
  parts.push(bytes.subarray(at));
  return { parts, dropped };
}

interface Box {
  type: string;
  offset: number;
  /** Length of its header (8, or 16 with a 64-bit size). */
  header: number;
  size: number;
}

/** The boxes that follow one another from `from` up to `to`, read by their headers. */
function boxes(bytes: Uint8Array, from: number, to: number): Box[] | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const found: Box[] = [];
  for (let at = from; at < to; ) {
    if (at + 8 > bytes.length) return null;
    let size = view.getUint32(at);
    let header = 8;
    if (size === 1) {
      if (at + 16 > bytes.length) return null;
      size = Number(view.getBigUint64(at + 8));
      header = 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < header || at + size > to) return null;
    found.push({ type: ascii(bytes, at + 4, 4), offset: at, header, size });
    at += size;
  }
  return found;
}

/**
 * Deepest nesting of the boxes that lead to a track's chunk offsets: a track
 * holds them three boxes down ("mdia", "minf", "stbl"), and boxes nested
 * deeper than this are no layout we rewrite (nor one to walk down by recursion).
 */
const MAX_BOX_DEPTH = 16;

/** Moves every chunk offset at or past `from` back by `by`, in the boxes of one track (in place). */
function shiftChunkOffsets(track: Uint8Array, from: number, by: number): boolean {
  const view = new DataView(track.buffer, track.byteOffset, track.byteLength);
  const walk = (start: number, end: number, depth: number): boolean => {
    for (let at = start; at + 8 <= end; ) {
      const size = view.getUint32(at);
      const type = ascii(track, at + 4, 4);
      if (size < 8 || at + size > end) return false;
      if (type === "mdia" || type === "minf" || type === "stbl") {
        if (depth >= MAX_BOX_DEPTH || !walk(at + 8, at + size, depth + 1)) return false;
      } else if (type === "stco" || type === "co64") {
        // Version and flags, then the number of offsets: a table box shorter than
        // that holds no table.
        if (size < 16) return false;
        const wide = type === "co64";
        const count = view.getUint32(at + 12);
        if (at + 16 + count * (wide ? 8 : 4) > at + size) return false;
        for (let i = 0; i < count; i++) {
          const p = at + 16 + i * (wide ? 8 : 4);
          if (wide) {
            const value = view.getBigUint64(p);
            if (value >= BigInt(from)) view.setBigUint64(p, value - BigInt(by));
          } else {
            const value = view.getUint32(p);
            if (value >= from) view.setUint32(p, value - by);
          }
        }
      }
      at += size;
    }
    return true;
  };
  return walk(8, track.length, 0);
}

/** Boxes of a movie that hold its tags and pictures. */
const MP4_TAG_BOXES = new Set(["udta", "meta"]);

/**
 * An MP4 file whose "moov" box lacks its tag boxes, the chunk offsets of the
 * media after it moved back by as much; null when the file is not laid out in
 * a way we can rewrite (fragments, 64-bit sizes in the movie box).
 */
function mp4Parts(bytes: Part): { parts: Part[]; dropped: number } | null {
  const top = boxes(bytes, 0, bytes.length);
  const moov = top?.find((box) => box.type === "moov");
  if (!moov || moov.header !== 8 || moov.size < LARGE_METADATA) return null;
  const children = boxes(bytes, moov.offset + 8, moov.offset + moov.size);
  if (!children || children.some((box) => box.type === "mvex")) return null;
  const dropped = children.filter((box) => MP4_TAG_BOXES.has(box.type)).reduce((sum, box) => sum + box.size, 0);
  if (dropped === 0) return null;
  const end = moov.offset + moov.size;
  const body: Part[] = [];
  for (const box of children) {
    if (MP4_TAG_BOXES.has(box.type)) continue;
    if (box.type !== "trak") {
      body.push(bytes.subarray(box.offset, box.offset + box.size));
      continue;
    }
    if (box.header !== 8) return null;
    // A copy: the file's own bytes stay as they are.
    const track = bytes.slice(box.offset, box.offset + box.size);
    if (!shiftChunkOffsets(track, end, dropped)) return null;
    body.push(track);
  }
  const header = new Uint8Array(8);
  new DataView(header.buffer).setUint32(0, moov.size - dropped);
  header.set([0x6d, 0x6f, 0x6f, 0x76], 4); // "moov"
  return { parts: [bytes.subarray(0, moov.offset), header, ...body, bytes.subarray(end)], dropped };
}

/**
 * The file as the element should get it, as a Blob of `type`: without its
 * leading ID3v2 tags, FLAC pictures and other metadata blocks, or MP4 tag
 * boxes, when those come to a mebibyte or more; otherwise (and for any layout
 * it cannot follow) the file as it is.
 */
export function playableBlob(bytes: Part, type: string): Blob {
  let start = 0;
  for (let size = id3TagSize(bytes, 0); size > 0; size = id3TagSize(bytes, start)) start += size;
  // A tag that claims more than the file holds: the element judges the file.
  if (start >= bytes.length) return new Blob([bytes], { type });
  let rest: { parts: Part[]; dropped: number } | null = null;
  if (ascii(bytes, start, 4) === "fLaC") rest = flacParts(bytes, start);
  else if (start === 0 && ascii(bytes, 4, 4) === "ftyp") rest = mp4Parts(bytes);
  const dropped = start + (rest?.dropped ?? 0);
  if (dropped < LARGE_METADATA) return new Blob([bytes], { type });
  return new Blob(rest?.parts ?? [bytes.subarray(start)], { type });
}
