import { useEffect, useState, useSyncExternalStore } from "react";
import { Link } from "@tanstack/react-router";
import { formatDuration } from "../../lib/duration";
import { useTranslate } from "../../lib/i18n";
import { DRAG_REGION_ATTRIBUTE } from "../../lib/native";
import { logAndNotify } from "../../lib/notify";
import { player, usePlayerState, usePlayingTrack, type PlayerState } from "../../lib/player";
import type { Track } from "../../lib/types";
import { CoverImage } from "../Cover";
import { IconButton } from "../IconButton";
import { artistLink } from "../../routes/navigation";
import { QueueButton } from "./QueuePopover";
import styles from "./player.module.css";

const drag = { [DRAG_REGION_ATTRIBUTE]: "" };
const selectRepeat = (state: PlayerState) => state.repeat;
const selectShuffle = (state: PlayerState) => state.shuffle;
const report = (promise: Promise<unknown>) => void promise.catch((error) => logAndNotify(error));

/** The time shown for a track: within 0 and its duration, whatever the position reads. */
export function shownTime(time: number, duration: number): number {
  return Math.max(0, Math.min(Number.isFinite(time) ? time : 0, duration));
}

/** The element's position: read once when shown, then from every timeupdate. */
export function useCurrentTime(): number {
  const [time, setTime] = useState(() => player.getCurrentTime());
  useEffect(() => {
    player.on("timeupdate", setTime);
    return () => player.off("timeupdate", setTime);
  }, []);
  return time;
}

export function TrackProgress({ track }: { track: Track }) {
  const elapsed = shownTime(useCurrentTime(), track.duration);
  const [hover, setHover] = useState<{ x: number; time: number } | null>(null);
  const played = track.duration > 0 ? (elapsed / track.duration) * 100 : 0;
  return (
    <div
      className={styles.progress}
      onMouseMove={(event) => {
        const box = event.currentTarget.getBoundingClientRect();
        const fraction = box.width > 0 ? Math.min(1, Math.max(0, (event.clientX - box.left) / box.width)) : 0;
        setHover({ x: event.clientX - box.left, time: fraction * track.duration });
      }}
      onMouseLeave={() => setHover(null)}
    >
      {hover && (
        <div className={styles.progressTooltip} style={{ left: hover.x }}>
          {formatDuration(hover.time)}
        </div>
      )}
      <input
        type="range"
        className={styles.progressSlider}
        style={{ ["--played" as string]: `${played}%` }}
        min={0}
        max={track.duration}
        step={1}
        value={elapsed}
        onChange={(event) => player.setCurrentTime(Number(event.currentTarget.value))}
      />
    </div>
  );
}

/**
 * A compilation track links to the compilations focused on its album; any
 * other to its album artist's page, focused on the album for the album link.
 */
function TrackLink({ track, focusAlbum, children }: { track: Track; focusAlbum: boolean; children: string }) {
  // Each name is isolated (dir="auto"): two right-to-left names side by side
  // would otherwise run together into one, the album before the artists.
  if (track.is_compilation) {
    return (
      <Link
        to="/artists/presets/compilations"
        search={{ focused_album: track.album }}
        className={styles.metaLink}
        draggable={false}
        dir="auto"
      >
        {children}
      </Link>
    );
  }
  return (
    <Link
      {...artistLink(track.album_artist)}
      search={focusAlbum ? { focused_album: track.album } : {}}
      className={styles.metaLink}
      draggable={false}
      dir="auto"
    >
      {children}
    </Link>
  );
}

function PlayingTrackInfo({ track }: { track: Track }) {
  const elapsed = shownTime(useCurrentTime(), track.duration);
  const artists = track.artists.join(", ");
  return (
    <div className={styles.trackInfo} {...drag}>
      <div className={styles.trackInfoRow}>
        <span className={styles.time}>{formatDuration(elapsed)}</span>
        <div className={styles.metas}>
          <div className={styles.title} dir="auto">
            {track.title}
          </div>
          <div className={styles.subtitle}>
            <TrackLink track={track} focusAlbum={false}>
              {artists}
            </TrackLink>
            {"\u00a0\u2014\u00a0"}
            <TrackLink track={track} focusAlbum>
              {track.album}
            </TrackLink>
          </div>
        </div>
        <span className={styles.time}>{formatDuration(track.duration)}</span>
      </div>
      <TrackProgress track={track} />
    </div>
  );
}

export function RepeatButton() {
  const translate = useTranslate();
  const repeat = usePlayerState(selectRepeat);
  return (
    <IconButton
      label={translate("BwWIp2")}
      icon={repeat === "One" ? "repeatOne" : "repeat"}
      iconSize={20}
      isActive={repeat !== "None"}
      aria-pressed={repeat === "All" ? true : repeat === "One" ? "mixed" : false}
      onClick={() => report(player.toggleRepeat())}
    />
  );
}

export function ShuffleButton() {
  const translate = useTranslate();
  const shuffle = usePlayerState(selectShuffle);
  return (
    <IconButton
      label={translate("gH5Gbn")}
      icon="shuffle"
      iconSize={20}
      isActive={shuffle}
      aria-pressed={shuffle}
      onClick={() => report(player.toggleShuffle())}
    />
  );
}

/** The playing track's cover: the player's one lookup, shared with the media session and notifications. */
function PlayingCover() {
  const cover = useSyncExternalStore(player.cover.subscribe, player.cover.shown);
  return <CoverImage cover={cover} iconSize={16} noHorizontalBorder />;
}

/** The playing track in the header's middle, while there is one, and the queue button. */
export function PlayingBar() {
  const track = usePlayingTrack();
  if (track === null) return null;
  return (
    <>
      <div className={styles.playingBar}>
        <div className={styles.barCover}>
          <PlayingCover />
        </div>
        <PlayingTrackInfo track={track} />
        <div className={styles.modes}>
          <RepeatButton />
          <ShuffleButton />
        </div>
      </div>
      <QueueButton />
    </>
  );
}
