// The track editor's form: what it holds, and how each kind of field is read.
import type { Track } from "../../lib/types";

export type TrackForm = Pick<
  Track,
  | "title"
  | "album"
  | "album_artist"
  | "artists"
  | "genres"
  | "year"
  | "track_no"
  | "track_of"
  | "disk_no"
  | "disk_of"
  | "is_compilation"
>;

export function trackForm(track: Track): TrackForm {
  return {
    title: track.title ?? "",
    album: track.album ?? "",
    album_artist: track.album_artist ?? "",
    artists: [...track.artists],
    genres: [...track.genres],
    year: track.year,
    track_no: track.track_no,
    track_of: track.track_of,
    disk_no: track.disk_no,
    disk_of: track.disk_of,
    is_compilation: track.is_compilation,
  };
}

/** A comma-separated list, split as typed: pieces are not trimmed and empty ones stay. */
export const readList = (text: string): string[] => text.split(",");

export const showList = (list: string[]): string => list.join(",");

/** The year: an emptied field gives 0. */
export const readYear = (text: string): number => (text === "" ? 0 : Number(text));

/** Track and disk numbers: an empty field or "0" means no number. */
export const readPosition = (text: string): number | null => (text === "" || text === "0" ? null : Number(text));

export const showPosition = (value: number | null): string => (value === null ? "" : String(value));
