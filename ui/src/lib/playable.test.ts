import { describe, expect, it } from "vitest";
import { LARGE_METADATA, playableBlob } from "./playable";

const BIG = LARGE_METADATA + 4096;
const text = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));
const u32 = (n: number) => Uint8Array.of(n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255);
const u64 = (n: number) => Uint8Array.of(0, 0, 0, 0, ...u32(n));
const concat = (...parts: Uint8Array[]): Uint8Array<ArrayBuffer> => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) out.set(p, (at += p.length) - p.length);
  return out;
};
const filled = (length: number, seed: number) => Uint8Array.from({ length }, (_, i) => (i * 31 + seed) & 255);
const bytesOf = async (blob: Blob) => new Uint8Array(await blob.arrayBuffer());
/**
 * Where two byte strings first differ (the shorter one's length when one begins
 * the other), -1 when they are the same: a deep equality walks a megabyte of
 * bytes as objects, which takes a minute on a busy machine.
 */
const firstDifference = (a: Uint8Array, b: Uint8Array) => {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : Math.min(a.length, b.length);
};

// MPEG audio "frames": any bytes that are not a tag.
const FRAMES = concat(Uint8Array.of(0xff, 0xfb, 0x90, 0x64), filled(4000, 7));

function id3(bodyLength: number, footer = false): Uint8Array {
  const s = bodyLength;
  const size = Uint8Array.of((s >> 21) & 127, (s >> 14) & 127, (s >> 7) & 127, s & 127);
  const header = concat(text("ID3"), Uint8Array.of(4, 0, footer ? 0x10 : 0), size);
  return concat(header, filled(bodyLength, 3), footer ? concat(text("3DI"), Uint8Array.of(4, 0, 0x10), size) : new Uint8Array());
}

function flacBlock(type: number, body: Uint8Array, last = false): Uint8Array {
  const n = body.length;
  return concat(Uint8Array.of((last ? 0x80 : 0) | type, (n >> 16) & 255, (n >> 8) & 255, n & 255), body);
}
const STREAMINFO = filled(34, 1);
const SEEKTABLE = filled(18, 2);
const FLAC_FRAMES = concat(Uint8Array.of(0xff, 0xf8, 0x69, 0x08), filled(3000, 9));

const box = (type: string, ...body: Uint8Array[]) => {
  const content = concat(...body);
  return concat(u32(8 + content.length), text(type), content);
};
const fullBox = (type: string, ...body: Uint8Array[]) => box(type, new Uint8Array(4), ...body);

/** `inner` inside `depth` boxes of `type`, each in the next (built at once: boxes nested thousands deep). */
function nested(type: string, depth: number, inner: Uint8Array): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(depth * 8 + inner.length);
  const view = new DataView(out.buffer);
  for (let i = 0; i < depth; i++) {
    view.setUint32(i * 8, out.length - i * 8);
    out.set(text(type), i * 8 + 4);
  }
  out.set(inner, depth * 8);
  return out;
}

/**
 * An MP4 file of one track whose two chunks lie in "mdat"; `tags` go into the
 * movie box; `media` (given the chunk offsets) replaces the track's media box.
 */
function mp4({
  tags,
  wide = false,
  moovLast = false,
  media,
}: {
  tags: Uint8Array;
  wide?: boolean;
  moovLast?: boolean;
  media?: (offsets: number[]) => Uint8Array;
}) {
  const chunks = [filled(700, 4), filled(900, 5)];
  const ftyp = box("ftyp", text("M4A "), u32(0), text("isomM4A "));
  const mdat = box("mdat", ...chunks);
  const moovFor = (offsets: number[]) =>
    box(
      "moov",
      fullBox("mvhd", filled(96, 6)),
      box(
        "trak",
        fullBox("tkhd", filled(80, 8)),
        media
          ? media(offsets)
          : box("mdia", box("minf", box("stbl", wide ? fullBox("co64", u32(2), ...offsets.map(u64)) : fullBox("stco", u32(2), ...offsets.map(u32))))),
      ),
      tags,
    );
  // The offsets depend on where mdat lies, which depends on the movie box's size (the same for any offsets).
  const moovLength = moovFor([0, 0]).length;
  const mdatAt = moovLast ? ftyp.length : ftyp.length + moovLength;
  const offsets = [mdatAt + 8, mdatAt + 8 + chunks[0]!.length];
  const moov = moovFor(offsets);
  return { file: moovLast ? concat(ftyp, mdat, moov) : concat(ftyp, moov, mdat), chunks };
}

/** The chunks a player finds through the (first) chunk offset table of a file. */
function chunksOf(file: Uint8Array, lengths: number[]): Uint8Array[] {
  const find = (type: string) => {
    for (let i = 0; i + 4 <= file.length; i++) if (file[i] === type.charCodeAt(0) && String.fromCharCode(...file.subarray(i, i + 4)) === type) return i;
    return -1;
  };
  const view = new DataView(file.buffer, file.byteOffset);
  const wide = find("co64") !== -1;
  const table = find(wide ? "co64" : "stco") + 12;
  return lengths.map((length, i) => {
    const offset = wide ? Number(view.getBigUint64(table + i * 8)) : view.getUint32(table + i * 4);
    return file.subarray(offset, offset + length);
  });
}

describe("playableBlob", () => {
  it.each([
    ["an MP3 with a small tag", concat(id3(1000), FRAMES)],
    ["a FLAC with a small picture", concat(text("fLaC"), flacBlock(0, STREAMINFO), flacBlock(6, filled(5000, 1), true), FLAC_FRAMES)],
    ["an MP4 with a small cover", mp4({ tags: box("udta", filled(5000, 1)) }).file],
    ["a file of no known layout", filled(BIG, 1)],
    ["a tag that claims more than the file", concat(id3(1000), FRAMES).subarray(0, 500)],
  ])("%s goes to the element as it is", async (_, bytes) => {
    const playable = playableBlob(bytes, "audio/mpeg");
    expect(firstDifference(await bytesOf(playable), bytes)).toBe(-1);
    expect(playable.type).toBe("audio/mpeg");
  });

  it.each([
    ["one large tag", concat(id3(BIG), FRAMES)],
    ["a large tag with a footer", concat(id3(BIG, true), FRAMES)],
    ["a small tag followed by a large one", concat(id3(500), id3(BIG), FRAMES)],
  ])("an MP3 with %s plays its frames alone, with its type", async (_, bytes) => {
    const playable = playableBlob(bytes, "audio/mpeg");
    expect(firstDifference(await bytesOf(playable), FRAMES)).toBe(-1);
    expect(playable.type).toBe("audio/mpeg");
  });

  it("a FLAC with large pictures keeps its stream description and seek table, the last one marked last", async () => {
    const file = concat(
      id3(300),
      text("fLaC"),
      flacBlock(0, STREAMINFO),
      flacBlock(1, filled(100, 1)),
      flacBlock(6, filled(BIG, 2)),
      flacBlock(4, filled(60, 3)),
      flacBlock(3, SEEKTABLE),
      flacBlock(6, filled(BIG, 4), true),
      FLAC_FRAMES,
    );
    const playable = playableBlob(file, "audio/flac");
    expect(firstDifference(await bytesOf(playable), concat(text("fLaC"), flacBlock(0, STREAMINFO), flacBlock(3, SEEKTABLE, true), FLAC_FRAMES))).toBe(-1);
  });

  it.each([
    ["32-bit chunk offsets", {}],
    ["64-bit chunk offsets", { wide: true }],
    ["the movie box after the media", { moovLast: true }],
  ])("an MP4 with a large cover loses its tag box and still finds its chunks: %s", async (_, layout) => {
    const { file, chunks } = mp4({ tags: box("udta", box("meta", filled(BIG, 2))), ...layout });
    expect(chunksOf(file, [700, 900])).toEqual(chunks);
    const playable = await bytesOf(playableBlob(file, "audio/mp4"));
    expect(playable.length).toBe(file.length - (BIG + 16));
    expect(String.fromCharCode(...playable)).not.toContain("udta");
    expect(chunksOf(playable, [700, 900])).toEqual(chunks);
    // The file's own bytes are left as they were.
    expect(chunksOf(file, [700, 900])).toEqual(chunks);
  });

  // Boxes a player's own demuxer judges: none of them may throw here, the file
  // goes on as it is and plays or fails as a media error.
  const table = (type: string, ...body: Uint8Array[]) => box("mdia", box("minf", box("stbl", box(type, ...body))));
  it.each([
    ["its offsets nested 20,000 boxes deep", (offsets: number[]) => nested("mdia", 20_000, table("stco", new Uint8Array(4), u32(2), ...offsets.map(u32)))],
    ["an empty 32-bit offset table", () => table("stco")],
    ["a 32-bit offset table of 12 bytes", () => table("stco", new Uint8Array(4))],
    ["a 64-bit offset table of 15 bytes", () => table("co64", new Uint8Array(4), Uint8Array.of(0, 0, 0))],
    ["an offset table that counts more offsets than it holds", (offsets: number[]) => table("stco", new Uint8Array(4), u32(3), ...offsets.map(u32))],
    ["a box that claims more than the track", () => concat(u32(4096), text("mdia"), new Uint8Array(8))],
  ])("an MP4 with a large cover and %s goes to the element as it is", async (_, media) => {
    const { file } = mp4({ tags: box("udta", filled(BIG, 2)), media });
    expect(firstDifference(await bytesOf(playableBlob(file, "audio/mp4")), file)).toBe(-1);
  });

  it("a fragmented MP4 is not rewritten", async () => {
    const { file } = mp4({ tags: concat(box("mvex", filled(20, 1)), box("udta", filled(BIG, 2))) });
    expect(firstDifference(await bytesOf(playableBlob(file, "audio/mp4")), file)).toBe(-1);
  });
});
