// Search and sort of track lists. Text is compared in one normal form: lower
// case with common accents removed. The search forms of a track are computed
// once per track record and remembered for as long as the record lives, so a
// keystroke in the search box only runs substring tests.
import { useEffect, useMemo } from "react";
import { useLibraryStore } from "../stores/library";
import type { SortBy, SortOrder, Track, TracksGroup } from "./types";

// Plain letter -> the characters that stand for it.
const ACCENT_GROUPS: Record<string, string> = {
  A: "ÀÁÂÃÄÅĄĀ",
  a: "àáâãäåąāảạăằắẳẵặầấẩẫậ",
  C: "ÇĆČ",
  c: "çćč",
  D: "Ð",
  d: "đ",
  E: "ÈÉÊËĘĒ",
  e: "èéêëðęēẻẽẹềếểễệ",
  G: "ĞĢ",
  g: "ğģ",
  I: "ÌÍÎÏĪİ",
  i: "ìíîïīỉĩịı",
  K: "Ķ",
  k: "ķ",
  L: "ŁĻ",
  l: "łļ",
  N: "ÑŅŃ",
  n: "ñņń",
  O: "ÒÓÔÕÖØ",
  o: "òóôõöøỏọồốổỗộơờớởỡợ",
  S: "ŠŚŞ",
  s: "šśş",
  U: "ÙÚÛÜŪ",
  u: "ùúûüūủũụưừứửữự",
  Y: "Ÿ",
  y: "ÿýỳỹỵỷ",
  Z: "ŽŹŻ",
  z: "žźż",
};

/** Accented character (one UTF-16 unit) -> plain Latin letter. */
export const accentMap: ReadonlyMap<string, string> = new Map(
  Object.entries(ACCENT_GROUPS).flatMap(([plain, chars]) => [...chars].map((char) => [char, plain] as const)),
);

// Every entry of the table is one UTF-16 unit, so a class without the "u"
// flag matches exactly the units that have an entry.
const ACCENTED = new RegExp(`[${[...accentMap.keys()].join("")}]`, "g");
const plainLetter = (unit: string): string => accentMap.get(unit)!;

/** The normal form: accents of the table replaced, then plain lower-casing. */
export function stripAccents(text: string): string {
  return text.replace(ACCENTED, plainLetter).toLowerCase();
}

// A text that is plain ASCII is already in normal form once lower-cased.
const NOT_ASCII = /[^\u0000-\u007f]/;

/** A field's searchable form: lower-cased first, then the normal form. */
const searchable = (text: string): string => {
  const lower = text.toLowerCase();
  return NOT_ASCII.test(lower) ? stripAccents(lower) : lower;
};

// The forms of the texts that many tracks share (an album, an artist, a genre),
// made once per distinct text. Kept across lists, and started afresh when it
// grows past what any library holds.
const sharedForms = new Map<string, string>();
const SHARED_FORMS_LIMIT = 100_000;

function sharedSearchable(text: string): string {
  let form = sharedForms.get(text);
  if (form === undefined) {
    if (sharedForms.size >= SHARED_FORMS_LIMIT) sharedForms.clear();
    form = searchable(text);
    sharedForms.set(text, form);
  }
  return form;
}

// A list of names as one text; a list of one name is that name itself.
const joined = (names: readonly string[]): string => (names.length === 1 ? names[0]! : names.join(","));

export interface TrackForms {
  readonly artists: string;
  readonly album: string;
  readonly genres: string;
  readonly title: string;
  /** The four forms joined by FIELD_BREAK, for a single substring test. */
  readonly all: string;
}

// Joins the forms in `all`. A term without it can only match inside one form,
// so one test on the joined text answers for the four.
const FIELD_BREAK = "\u0000";

// Each form is made on first use: the search's texts are gathered while the
// page is idle, ahead of the first search. (The sort makes its own forms, once
// per distinct field text.)
// A record missing a field (an old or hand-edited database) is searched as if it were empty.
class LazyTrackForms implements TrackForms {
  #artists?: string;
  #album?: string;
  #genres?: string;
  #title?: string;
  #all?: string;
  constructor(private readonly track: Track) {}
  get artists() {
    return (this.#artists ??= sharedSearchable(joined(this.track.artists ?? [])));
  }
  get album() {
    return (this.#album ??= sharedSearchable(this.track.album ?? ""));
  }
  get genres() {
    return (this.#genres ??= sharedSearchable(joined(this.track.genres ?? [])));
  }
  get title() {
    return (this.#title ??= searchable(this.track.title ?? ""));
  }
  get all() {
    // Joined into one flat string: a text built by "+" can be kept as pieces
    // and then copied whole on its first search, all tracks in one keystroke.
    // The title's own form is not kept: only the joined text is searched.
    return (this.#all ??= [
      this.artists,
      this.album,
      this.genres,
      this.#title ?? searchable(this.track.title ?? ""),
    ].join(FIELD_BREAK));
  }
}

// Track records are never changed in place (an edit or a reload gives new
// records), so the forms can live as long as the record.
const formsCache = new WeakMap<Track, TrackForms>();

export function trackForms(track: Track): TrackForms {
  let forms = formsCache.get(track);
  if (forms === undefined) {
    forms = new LazyTrackForms(track);
    formsCache.set(track, forms);
  }
  return forms;
}

/** The tracks whose artists, album, genres or title contain the (normalised) term; all of them for "". */
export function filterTracks<T extends Track>(tracks: readonly T[], term: string): T[] {
  if (term.length === 0) return tracks as T[];
  if (!term.includes(FIELD_BREAK)) return tracks.filter((track) => trackForms(track).all.includes(term));
  return tracks.filter((track) => {
    const forms = trackForms(track);
    return (
      forms.artists.includes(term) ||
      forms.album.includes(term) ||
      forms.genres.includes(term) ||
      forms.title.includes(term)
    );
  });
}

export interface ListSearch<T extends Track> {
  (term: string): T[];
  /** Gathers the searchable texts ahead of the first search, one slice per task; returns a cancel function. */
  prepare(): () => void;
}

const PREPARE_SLICE = 4000;

/**
 * Repeated searches of one list. Its searchable texts are gathered once
 * (ahead of time with `prepare`, else on the first search), and a term that
 * contains the previous term looks only through the previous result: whatever
 * holds the longer term holds the shorter one too, so the result is the same
 * as a search of the whole list.
 */
export function createListSearch<T extends Track>(tracks: readonly T[]): ListSearch<T> {
  const texts: string[] = [];
  const gather = (until: number) => {
    for (let position = texts.length; position < until; position++) texts.push(trackForms(tracks[position]!).all);
  };
  let last: { term: string; positions: number[] } | undefined;
  const search = (term: string): T[] => {
    if (term.length === 0 || term.includes(FIELD_BREAK)) return filterTracks(tracks, term);
    gather(tracks.length);
    const positions: number[] = [];
    if (last !== undefined && term.includes(last.term)) {
      for (const position of last.positions) if (texts[position]!.includes(term)) positions.push(position);
    } else {
      for (let position = 0; position < texts.length; position++) if (texts[position]!.includes(term)) positions.push(position);
    }
    last = { term, positions };
    return positions.map((position) => tracks[position]!);
  };
  search.prepare = () => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame: number | undefined;
    const hasFrames = typeof requestAnimationFrame === "function";
    const step = () => {
      gather(Math.min(tracks.length, texts.length + PREPARE_SLICE));
      timer = texts.length < tracks.length ? setTimeout(step, 0) : undefined;
    };
    // The first slice waits until the list on screen has been painted and
    // shown for a frame; then the slices follow one another, done well before
    // anyone types.
    if (hasFrames) frame = requestAnimationFrame(() => (frame = requestAnimationFrame(() => (timer = setTimeout(step, 0)))));
    else timer = setTimeout(step, 0);
    return () => {
      if (frame !== undefined) cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  };
  return search;
}

export type SortKey = "artists" | "album" | "genres" | "title" | "duration" | "disk_no" | "track_no";

const SORT_KEYS: Record<SortBy, readonly SortKey[]> = {
  Artist: ["artists", "album", "disk_no", "track_no"],
  Title: ["title", "artists", "album", "disk_no", "track_no"],
  Duration: ["duration", "artists", "album", "disk_no", "track_no"],
  Album: ["album", "artists", "disk_no", "track_no"],
  Genre: ["genres", "artists", "album", "disk_no", "track_no"],
};

/** The keys of an order, in precedence; an unknown value orders by artist. */
export function getSortKeys(sortBy: SortBy | string): readonly SortKey[] {
  return SORT_KEYS[sortBy as SortBy] ?? SORT_KEYS.Artist;
}

const TEXT_KEYS: Partial<Record<SortKey, (track: Track) => string>> = {
  artists: (track) => joined(track.artists ?? []),
  album: (track) => track.album ?? "",
  genres: (track) => joined(track.genres ?? []),
  title: (track) => track.title ?? "",
};

/**
 * Each track's place among the distinct values of one key, as a small
 * integer: equal values share a rank, and ranks follow the key's order
 * (texts by code units of their normal form, numbers numerically, null after
 * every number). Texts are normalised once per distinct field value, not once
 * per track. Returns the ranks and the number of distinct ranks.
 */
function rankKey(tracks: readonly Track[], key: SortKey): { ranks: Uint32Array; count: number } {
  const n = tracks.length;
  const ids = new Uint32Array(n);
  const text = TEXT_KEYS[key];
  // Distinct raw values, in first-seen order; ids[i] is the track's entry.
  const seen = new Map<string | number | null, number>();
  const values: (string | number | null)[] = [];
  for (let i = 0; i < n; i++) {
    const track = tracks[i]!;
    const raw =
      text !== undefined ? text(track) : key === "duration" ? track.duration : key === "disk_no" ? (track.disk_no ?? null) : (track.track_no ?? null);
    let id = seen.get(raw);
    if (id === undefined) {
      id = values.length;
      seen.set(raw, id);
      values.push(raw);
    }
    ids[i] = id;
  }
  // The rank of each distinct value: a plain sort orders texts by code units
  // and a typed array orders numbers numerically; null ranks after them.
  const rankOf = new Uint32Array(values.length);
  let count: number;
  if (text !== undefined) {
    const forms = values.map((raw) => searchable(raw as string));
    const formRank = new Map<string, number>();
    for (const form of [...new Set(forms)].sort()) formRank.set(form, formRank.size);
    for (let v = 0; v < forms.length; v++) rankOf[v] = formRank.get(forms[v]!)!;
    count = formRank.size;
  } else {
    const numbers = Float64Array.from(values.filter((value) => value !== null) as number[]).sort();
    const numberRank = new Map<number, number>();
    for (const value of numbers) numberRank.set(value, numberRank.size);
    for (let v = 0; v < values.length; v++) rankOf[v] = values[v] === null ? numberRank.size : numberRank.get(values[v] as number)!;
    count = numberRank.size + (numbers.length < values.length ? 1 : 0);
  }
  const ranks = new Uint32Array(n);
  for (let i = 0; i < n; i++) ranks[i] = rankOf[ids[i]!]!;
  return { ranks, count };
}

/**
 * A stable sort into a new list. "Asc" orders every key ascending; any other
 * order reverses the first key only.
 */
export function sortTracks<T extends Track>(tracks: readonly T[], keys: readonly SortKey[], order: SortOrder | string): T[] {
  const n = tracks.length;
  if (n < 2) return tracks.slice();
  // Each key becomes one integer per track; the first one turned round for a descending order.
  const ranked = keys.map((key) => rankKey(tracks, key));
  if (order !== "Asc" && ranked.length > 0) {
    const first = ranked[0]!;
    for (let i = 0; i < n; i++) first.ranks[i] = first.count - 1 - first.ranks[i]!;
  }
  // The keys are folded left to right into one number per track, the
  // combined rank so far; when the next key would not fit exactly, the
  // combined numbers are first ranked again among themselves. A plain numeric
  // sort of the final number with the position below it gives the order.
  const combined = new Float64Array(n);
  const positions = new Uint32Array(n);
  for (let i = 0; i < n; i++) positions[i] = i;
  let count = 1;
  for (const { ranks, count: keyCount } of [...ranked, { ranks: positions, count: n }]) {
    if (count * keyCount > Number.MAX_SAFE_INTEGER + 1) count = rerank(combined);
    for (let i = 0; i < n; i++) combined[i] = combined[i]! * keyCount + ranks[i]!;
    count *= keyCount;
  }
  combined.sort();
  const out = new Array<T>(n);
  for (let p = 0; p < n; p++) out[p] = tracks[combined[p]! % n]!;
  return out;
}

/** Replaces each number by its rank among the distinct numbers; returns how many there are. */
function rerank(values: Float64Array): number {
  const sorted = values.slice().sort();
  const rankOf = new Map<number, number>();
  for (let p = 0; p < sorted.length; p++) if (p === 0 || sorted[p] !== sorted[p - 1]) rankOf.set(sorted[p]!, rankOf.size);
  for (let i = 0; i < values.length; i++) values[i] = rankOf.get(values[i]!)!;
  return rankOf.size;
}

/** The store's search text in normal form, as typed (not trimmed). */
function useSearchTerm(): string {
  const search = useLibraryStore((state) => state.search);
  return useMemo(() => stripAccents(search), [search]);
}

function useSorted<T extends Track>(tracks: readonly T[], sortBy?: SortBy, sortOrder?: SortOrder): readonly T[] {
  return useMemo(
    () => (sortBy !== undefined && sortOrder !== undefined ? sortTracks(tracks, getSortKeys(sortBy), sortOrder) : tracks),
    [tracks, sortBy, sortOrder],
  );
}

/**
 * The tracks as a view shows them: filtered by the library search and, when
 * both sort values are given, ordered by them. The list is sorted once per
 * order and only filtered on a keystroke: filtering keeps the relative order
 * of a stable sort, so the result is the same as filtering first.
 */
export function useFilteredTracks(tracks: readonly Track[], sortBy?: SortBy, sortOrder?: SortOrder): Track[] {
  const term = useSearchTerm();
  const sorted = useSorted(tracks, sortBy, sortOrder);
  const search = useMemo(() => createListSearch(sorted), [sorted]);
  // Ready before the first keystroke: the texts are gathered while the page is idle.
  useEffect(() => search.prepare(), [search]);
  return useMemo(() => search(term), [search, term]);
}

/** Filters (and sorts) the tracks of every group; groups left empty are dropped, the groups' order is kept. */
export function filterTrackGroups(
  groups: readonly TracksGroup[],
  term: string,
  sortBy?: SortBy,
  sortOrder?: SortOrder,
): TracksGroup[] {
  const sort = sortBy !== undefined && sortOrder !== undefined;
  const out: TracksGroup[] = [];
  for (const group of groups) {
    let tracks = filterTracks(group.tracks, term);
    if (sort) tracks = sortTracks(tracks, getSortKeys(sortBy), sortOrder);
    if (tracks.length > 0) out.push({ ...group, tracks });
  }
  return out;
}

export function useFilteredTrackGroups(groups: readonly TracksGroup[], sortBy?: SortBy, sortOrder?: SortOrder): TracksGroup[] {
  const term = useSearchTerm();
  return useMemo(() => filterTrackGroups(groups, term, sortBy, sortOrder), [groups, term, sortBy, sortOrder]);
}
