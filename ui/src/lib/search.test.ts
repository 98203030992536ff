import { describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { initialLibraryState, useLibraryStore } from "../stores/library";
import {
  accentMap,
  createListSearch,
  filterTrackGroups,
  filterTracks,
  getSortKeys,
  sortTracks,
  stripAccents,
  useFilteredTracks,
} from "./search";
import type { SortBy, SortOrder, Track, TracksGroup } from "./types";

function track(id: string, fields: Partial<Track> = {}): Track {
  return {
    id,
    path: `/music/${id}.mp3`,
    title: id,
    album: "",
    album_artist: "",
    artists: [],
    genres: [],
    year: null,
    duration: 0,
    track_no: null,
    track_of: null,
    disk_no: null,
    disk_of: null,
    is_compilation: false,
    ...fields,
  };
}

const ids = (tracks: readonly Track[]) => tracks.map((t) => t.id);

describe("stripAccents", () => {
  it("holds the 152 characters of the table", () => {
    expect(accentMap.size).toBe(152);
  });

  it.each([
    ["Beyoncé", "beyonce"],
    ["BEYONCÉ", "beyonce"],
    ["Ðð", "de"], // eth: capital to D, small to e
    ["ØøŁłđı", "oolldi"],
    ["Ý", "ý"], // capital absent from the table: only lower-cased
    ["Đ", "đ"],
    ["ẮƠƯ", "ắơư"],
    ["ßæœőřěů", "ßæœőřěů"],
    ["Ánh Sáng Việt", "anh sang viet"],
    ["", ""],
  ])("%s -> %s", (text, normal) => {
    expect(stripAccents(text)).toBe(normal);
  });
});

describe("filterTracks", () => {
  const tracks = [
    track("beyonce", { artists: ["Beyoncé"], title: "Halo" }),
    track("dave", { artists: ["Dave"], album: "Psychodrama" }),
    track("duo", { artists: ["a", "b"], title: "x" }),
    track("dj", { artists: ["Đorđe"], genres: ["Folk"] }),
    track("blank", { title: "Two words" }),
    track("none", { title: "nothing" }),
  ];
  const search = (typed: string) => ids(filterTracks(tracks, stripAccents(typed)));

  it.each([
    ["beyonce", ["beyonce"]],
    ["BEYONCÉ", ["beyonce"]],
    ["ave", ["dave"]], // a substring, anywhere in a field
    ["a,b", ["duo"]], // list fields are joined with "," and no blank
    [" ", ["blank"]], // not trimmed
    ["folk", ["dj"]],
    ["dord", ["dj"]], // the field's đ became d
    ["Đ", []], // the term's capital Đ is only lower-cased to đ
    ["PSYCHO", ["dave"]],
    ["davepsycho", []], // never across two fields
    ["dave\u0000psycho", []],
  ])("%j finds %j", (typed, expected) => {
    expect(search(typed)).toEqual(expected);
  });

  it("returns the list itself for an empty term", () => {
    expect(filterTracks(tracks, "")).toBe(tracks);
  });

  it("searches a list whose texts were gathered only in part ahead of time", () => {
    vi.useFakeTimers();
    try {
      const many = Array.from({ length: 9001 }, (_, i) => track(`t${i}`, { artists: [i % 2 ? "Zoë" : "Adèle"] }));
      const listSearch = createListSearch(many);
      listSearch.prepare();
      vi.advanceTimersToNextFrame(); // gathering starts after the next frame
      vi.advanceTimersByTime(1); // one slice gathered, the rest still to come
      for (const term of ["t9", "t90", "zoe", "e"]) expect(ids(listSearch(term))).toEqual(ids(filterTracks(many, term)));
      vi.runAllTimers();
      expect(ids(listSearch("t900"))).toEqual(ids(filterTracks(many, "t900")));
    } finally {
      vi.useRealTimers();
    }
  });

  it("gives the same results when a list is searched keystroke by keystroke", () => {
    const listSearch = createListSearch(tracks);
    // Typing, deleting, accented letters and pasted texts that do or do not extend the previous term.
    const typed = ["d", "da", "dav", "dave", "da", "o", "or", "ord", "", "a", "a,", "a,b", "b", " ", " w", "\u0000", "x",
      "B", "BÉ", "BÉYO", "béyoncé", "beyoncé halo", "Đ", "Đo", "đorđe", "dorde", "", "Two words", "two", "e", "ÉÉ"];
    for (const text of typed) {
      const term = stripAccents(text);
      expect(ids(listSearch(term)), text).toEqual(ids(filterTracks(tracks, term)));
    }
  });
});

describe("sortTracks", () => {
  const sorted = (tracks: Track[], by: SortBy, order: SortOrder = "Asc") => ids(sortTracks(tracks, getSortKeys(by), order));

  it("orders by the key table, the first key only reversed by Dsc", () => {
    const tracks = [
      track("short-b", { duration: 100, artists: ["B"] }),
      track("long", { duration: 300, artists: ["Z"] }),
      track("short-a", { duration: 100, artists: ["A"] }),
    ];
    expect(sorted(tracks, "Duration", "Dsc")).toEqual(["long", "short-a", "short-b"]);
    expect(sorted(tracks, "Duration", "Asc")).toEqual(["short-a", "short-b", "long"]);
  });

  it("puts tracks without genres first and missing numbers last", () => {
    const tracks = [
      track("rock", { genres: ["Rock"] }),
      track("no-genre"),
      track("no-number", { album: "X", artists: ["A"] }),
      track("d1t2", { album: "X", artists: ["A"], disk_no: 1, track_no: 2 }),
      track("d1t1", { album: "X", artists: ["A"], disk_no: 1, track_no: 1 }),
      track("d1", { album: "X", artists: ["A"], disk_no: 1 }),
    ];
    expect(sorted(tracks, "Genre")).toEqual(["no-genre", "d1t1", "d1t2", "d1", "no-number", "rock"]);
  });

  it("compares text by code units after normalising, and keeps ties in the given order", () => {
    const tracks = [
      track("zed", { title: "Zed" }),
      track("eclair", { title: "Éclair" }),
      track("apple-2", { title: "apple" }),
      track("apple-1", { title: "Apple" }),
      track("underscore", { title: "_" }),
    ];
    // "_" (0x5F) sorts before lower-case letters; "apple" twice keeps the input order.
    expect(sorted(tracks, "Title")).toEqual(["underscore", "apple-2", "apple-1", "eclair", "zed"]);
    expect(sorted(tracks, "Title", "Dsc")).toEqual(["zed", "eclair", "apple-2", "apple-1", "underscore"]);
  });

  // The order written out the plain way: every track's keys read into a row,
  // rows compared key by key, ties by position.
  function referenceSort(tracks: readonly Track[], by: SortBy, order: SortOrder): string[] {
    const form = (text: string) => stripAccents(text.toLowerCase());
    const value = (t: Track, key: string): string | number | null => {
      switch (key) {
        case "artists": return form((t.artists ?? []).join(","));
        case "genres": return form((t.genres ?? []).join(","));
        case "album": return form(t.album ?? "");
        case "title": return form(t.title ?? "");
        case "duration": return t.duration;
        case "disk_no": return t.disk_no ?? null;
        default: return t.track_no ?? null;
      }
    };
    const compare = (a: string | number | null, b: string | number | null) =>
      a === b ? 0 : a === null ? 1 : b === null ? -1 : a < b ? -1 : 1;
    const keys = getSortKeys(by);
    const rows = tracks.map((t, index) => ({ t, index, values: keys.map((key) => value(t, key)) }));
    rows.sort((a, b) => {
      for (let k = 0; k < keys.length; k++) {
        const result = compare(a.values[k]!, b.values[k]!);
        if (result !== 0) return k === 0 && order !== "Asc" ? -result : result;
      }
      return a.index - b.index;
    });
    return rows.map((row) => row.t.id);
  }

  function randomTracks(seed: number, count: number, pieces: readonly string[], length: number, numbers: number): Track[] {
    let state = seed;
    const next = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
    const pick = <V,>(list: readonly V[]) => list[Math.floor(next() * list.length)]!;
    const text = () => Array.from({ length: Math.floor(next() * (length + 1)) }, () => pick(pieces)).join("");
    const number = () => (next() < 0.2 ? null : Math.floor(next() * numbers));
    return Array.from({ length: count }, (_, i) => {
      const fields: Partial<Track> = {
        title: text(),
        album: text(),
        artists: Array.from({ length: Math.floor(next() * 3) }, text),
        genres: Array.from({ length: Math.floor(next() * 2) }, text),
        duration: next() < 0.5 ? Math.floor(next() * 4) * 60 : Math.round(next() * 6000) / 10,
        disk_no: number(),
        track_no: number(),
      };
      // Records from an old or hand-edited database can lack the list fields.
      const made = track(`t${i}`, fields) as Partial<Track>;
      if (next() < 0.03) delete made.artists;
      if (next() < 0.03) delete made.genres;
      return made as Track;
    });
  }

  // Pieces with accents (both cases, mapped or not), commas, a character that
  // lower-cases to two units and ones outside the basic plane, whose code
  // units order differently from their code points.
  const FEW = ["a", "A", "á", "Á", "b", ",", "é", "ß", "İ", "ı", " "];
  const MANY = [...FEW, "Ø", "ø", "z", "Z", "ǅ", "\uff5e", "\u{1f600}", "_", "0", "9", "Ă", "ă", "œ", "Ð", "ð", "d"];
  const cases = [
    { name: "few values, many ties", seed: 7, count: 400, pieces: FEW, length: 2, numbers: 4 },
    // Enough distinct values that the keys together outgrow one exact number.
    { name: "many distinct values", seed: 11, count: 5000, pieces: MANY, length: 6, numbers: 1000 },
    { name: "two tracks", seed: 3, count: 2, pieces: FEW, length: 2, numbers: 4 },
  ];
  const bys: SortBy[] = ["Artist", "Title", "Duration", "Album", "Genre"];
  it.each(cases)("gives the plain key-by-key order for every order and direction: $name", ({ seed, count, pieces, length, numbers }) => {
    const tracks = randomTracks(seed, count, pieces, length, numbers);
    for (const by of bys) {
      for (const order of ["Asc", "Dsc"] as SortOrder[]) {
        expect(sorted(tracks, by, order), `${by} ${order}`).toEqual(referenceSort(tracks, by, order));
      }
    }
  });

  it("does not change the given list", () => {
    const tracks = [track("b", { artists: ["B"] }), track("a", { artists: ["A"] })];
    sortTracks(tracks, getSortKeys("Artist"), "Asc");
    expect(ids(tracks)).toEqual(["b", "a"]);
  });
});

describe("filterTrackGroups", () => {
  const group = (label: string, tracks: Track[]): TracksGroup => ({ label, genres: [], duration: 0, year: null, tracks });

  it("drops groups left without tracks and keeps the groups' order", () => {
    const groups = [
      group("Second", [track("s1", { title: "Blue" })]),
      group("First", [track("f1", { title: "Red" }), track("f2", { title: "Blue sky" })]),
    ];
    const result = filterTrackGroups(groups, "blue");
    expect(result.map((g) => [g.label, ids(g.tracks)])).toEqual([
      ["Second", ["s1"]],
      ["First", ["f2"]],
    ]);
    expect(filterTrackGroups(groups, "green")).toEqual([]);
  });
});

describe("useFilteredTracks", () => {
  it("filters by the store's search and keeps the configured order", () => {
    useLibraryStore.setState({ ...initialLibraryState });
    const tracks = [
      track("c", { artists: ["Céline"], title: "Pour que tu m'aimes encore" }),
      track("a", { artists: ["Adele"], title: "Hello" }),
      track("b", { artists: ["Björk"], title: "Army of Me" }),
    ];
    const { result } = renderHook(() => useFilteredTracks(tracks, "Artist", "Asc"));
    expect(ids(result.current)).toEqual(["a", "b", "c"]);
    act(() => useLibraryStore.setState({ search: "E" }));
    expect(ids(result.current)).toEqual(["a", "b", "c"]);
    act(() => useLibraryStore.setState({ search: "CELINE" }));
    expect(ids(result.current)).toEqual(["c"]);
    act(() => useLibraryStore.setState({ search: "e " }));
    expect(ids(result.current)).toEqual(["c"]);
    act(() => useLibraryStore.setState({ search: "" }));
    expect(ids(result.current)).toEqual(["a", "b", "c"]);
  });

  it("leaves the list unsorted without both sort values", () => {
    useLibraryStore.setState({ ...initialLibraryState });
    const tracks = [track("b", { artists: ["B"] }), track("a", { artists: ["A"] })];
    const { result } = renderHook(() => useFilteredTracks(tracks, "Artist"));
    expect(ids(result.current)).toEqual(["b", "a"]);
  });
});
