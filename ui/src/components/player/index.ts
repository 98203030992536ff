export { PlayerControls, VolumeControl, volumeIcon } from "./PlayerControls";
export { PlayingBar, RepeatButton, ShuffleButton, TrackProgress, useCurrentTime } from "./PlayingBar";
export { QueueButton, QueuePopover } from "./QueuePopover";
