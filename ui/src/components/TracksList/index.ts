export { TracksList, rowHeightFor, scrollKey } from "./TracksList";
export type { TracksListProps, DefaultTracksListProps, GroupedTracksListProps, ExtraMenuItem } from "./TracksList";
export { useTrackDragSensors } from "./dragSensors";
