import { memo, type HTMLAttributes, type MouseEvent as ReactMouseEvent, type Ref } from "react";
import { formatDuration } from "../../lib/duration";
import { player, usePlayerState } from "../../lib/player";
import type { Track } from "../../lib/types";
import { Icon } from "../Icon";
import styles from "./TracksList.module.css";

export type RowPointerHandler = (event: ReactMouseEvent, id: string, position: number) => void;

export interface RowHandlers {
  onPress: RowPointerHandler;
  onClick: RowPointerHandler;
  onDoubleClick: (id: string) => void;
  onContextMenu: (event: ReactMouseEvent, track: Track) => void;
}

export type DropMark = "dragged" | "above" | "below" | undefined;

interface TrackRowProps {
  track: Track;
  position: number;
  /** Position within its group (grouped layout) or list, for the stripes. */
  stripe: number;
  selected: boolean;
  selectedAbove: boolean;
  isPlaying: boolean;
  simplified?: boolean;
  showArtistInTitle?: boolean;
  height: number;
  /** Vertical offset inside a virtualised list box; absent in the normal flow. */
  offset?: number;
  handlers: RowHandlers;
  dropMark?: DropMark;
  dragRef?: Ref<HTMLDivElement>;
  dragAttributes?: HTMLAttributes<HTMLDivElement>;
}

const selectIsPaused = (state: { isPaused: boolean }) => state.isPaused;

export function PlayingIndicator() {
  const isPaused = usePlayerState(selectIsPaused);
  return (
    <button
      type="button"
      className={styles.playingIndicator}
      data-quorvel-action
      aria-label=""
      onClick={() => void player.playPause()}
      onDoubleClick={(event) => event.stopPropagation()}
    >
      {isPaused ? (
        <Icon name="play" size={12} />
      ) : (
        <>
          <span className={styles.bars} aria-hidden="true">
            <span />
            <span />
            <span />
          </span>
          <span className={styles.pauseIcon}>
            <Icon name="pause" size={12} />
          </span>
        </>
      )}
    </button>
  );
}

export const TrackRow = memo(function TrackRow({
  track,
  position,
  stripe,
  selected,
  selectedAbove,
  isPlaying,
  simplified,
  showArtistInTitle,
  height,
  offset,
  handlers,
  dropMark,
  dragRef,
  dragAttributes,
}: TrackRowProps) {
  const classes = [styles.row, stripe % 2 === 0 ? styles.rowOdd : styles.rowEven];
  if (selected) classes.push(styles.selected);
  if (selected && selectedAbove) classes.push(styles.selectedBelowSelected);
  if (dropMark === "dragged") classes.push(styles.dragged);
  if (dropMark === "above") classes.push(styles.dropAbove);
  if (dropMark === "below") classes.push(styles.dropBelow);
  if (simplified) classes.push(styles.simplified);
  return (
    <div
      {...dragAttributes}
      ref={dragRef}
      role="option"
      aria-selected={selected}
      data-track-id={track.id}
      data-is-playing={isPlaying}
      tabIndex={-1}
      className={classes.join(" ")}
      style={offset === undefined ? { height } : { height, transform: `translateY(${offset}px)` }}
      onMouseDown={(event) => {
        handlers.onPress(event, track.id, position);
        // The drag kit picks the row up on the same press.
        dragAttributes?.onMouseDown?.(event);
      }}
      onClick={(event) => handlers.onClick(event, track.id, position)}
      onDoubleClick={() => handlers.onDoubleClick(track.id)}
      onContextMenu={(event) => handlers.onContextMenu(event, track)}
    >
      <div className={`${styles.cell} ${styles.cellPlaying}`}>{isPlaying && <PlayingIndicator />}</div>
      {/* Names are laid out each in its own direction (dir="auto"), so a long
          right-to-left one is cut at its end and reads from its start. */}
      <div className={`${styles.cell} ${styles.cellTitle}`} dir="auto">
        {track.title}
        {showArtistInTitle && (
          <span className={styles.muted}>
            {" — "}
            <bdi>{track.artists.join(", ")}</bdi>
          </span>
        )}
      </div>
      <div className={`${styles.cell} ${styles.cellDuration}`}>{formatDuration(track.duration)}</div>
      {!simplified && (
        <>
          <div className={`${styles.cell} ${styles.cellArtist}`} dir="auto">
            {track.artists.join(", ")}
          </div>
          <div className={`${styles.cell} ${styles.cellAlbum}`} dir="auto">
            {track.album}
          </div>
          <div className={`${styles.cell} ${styles.cellGenre}`} dir="auto">
            {track.genres.join(", ")}
          </div>
        </>
      )}
    </div>
  );
});
