// Records exchanged with the native side, in their JSON form.

export interface Track {
  id: string;
  path: string;
  title: string;
  album: string;
  album_artist: string;
  artists: string[];
  genres: string[];
  year: number | null;
  duration: number;
  track_no: number | null;
  track_of: number | null;
  disk_no: number | null;
  disk_of: number | null;
  is_compilation: boolean;
}

export interface Playlist {
  id: string;
  name: string;
  tracks: string[];
  import_path: string | null;
}

export interface TracksGroup {
  label: string;
  genres: string[];
  duration: number;
  year: number | null;
  tracks: Track[];
}

export interface ScanProgress {
  current: number;
  total: number;
}

export interface ScanResult {
  track_count: number;
  track_failures: number;
  playlist_count: number;
  playlist_failures: number;
}

export type Repeat = "None" | "All" | "One";
export type DefaultView = "Library" | "Artists" | "Playlists";
export type SortBy = "Artist" | "Album" | "Title" | "Duration" | "Genre";
export type SortOrder = "Asc" | "Dsc";
export type TrackViewDensity = "compact" | "normal";
export type ThemeSetting = "__system" | "light" | "dark";

export interface Config {
  language: string;
  theme: ThemeSetting | string;
  ui_accent_color: string | null;
  audio_volume: number;
  audio_playback_rate: number | null;
  audio_follow_playing_track: boolean;
  audio_muted: boolean;
  audio_shuffle: boolean;
  audio_repeat: Repeat;
  audio_stream_server: boolean;
  default_view: DefaultView;
  library_sort_by: SortBy;
  library_sort_order: SortOrder;
  library_folders: string[];
  library_autorefresh: boolean;
  sleepblocker: boolean;
  auto_update_checker: boolean;
  notifications: boolean;
  track_view_density: TrackViewDensity;
  wayland_compat: boolean;
  menu_bar_visible: boolean;
}
