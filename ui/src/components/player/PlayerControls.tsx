import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useTranslate } from "../../lib/i18n";
import { logAndNotify } from "../../lib/notify";
import { player, sliderToVolume, usePlayerState, volumeToSlider, type PlayerState } from "../../lib/player";
import type { IconName } from "../Icon";
import { IconButton } from "../IconButton";
import styles from "./player.module.css";

const selectIsPaused = (state: PlayerState) => state.isPaused;
const selectVolume = (state: PlayerState) => state.volume;
const selectMuted = (state: PlayerState) => state.muted;

const CLOSE_DELAY = 150;

/** The volume icon for a volume and muted flag, chosen by the slider position. */
export function volumeIcon(volume: number, muted: boolean): IconName {
  if (muted) return "volumeMute";
  const position = volumeToSlider(volume);
  if (position === 0) return "volumeOff";
  if (position < 0.33) return "volumeLow";
  if (position < 0.67) return "volumeMedium";
  return "volumeHigh";
}

const passOn = (promise: Promise<unknown>) => void promise.catch((error) => logAndNotify(error));

export function VolumeControl() {
  const translate = useTranslate();
  const volume = usePlayerState(selectVolume);
  const muted = usePlayerState(selectMuted);
  const [open, setOpen] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const show = () => {
    clearTimeout(closeTimer.current);
    setOpen(true);
  };
  const hide = () => {
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => setOpen(false), CLOSE_DELAY);
  };
  const label = translate("_cF7Rs");

  return (
    <div className={styles.volume} onMouseEnter={show} onMouseLeave={hide} onFocus={show} onBlur={hide}>
      <IconButton label={label} icon={volumeIcon(volume, muted)} iconSize={16} onClick={show} />
      {open && (
        <div className={styles.volumePopup}>
          <input
            type="range"
            aria-label={label}
            className={muted ? `${styles.volumeSlider} ${styles.dimmed}` : styles.volumeSlider}
            min={0}
            max={1}
            step={0.01}
            value={volumeToSlider(volume)}
            onChange={(event) => {
              const position = Number(event.currentTarget.value);
              passOn(player.unmute());
              player.setVolume(sliderToVolume(position));
            }}
            // The arrow keys adjust the volume here; they must not also seek.
            onKeyDown={(event: ReactKeyboardEvent) => event.stopPropagation()}
          />
        </div>
      )}
    </div>
  );
}

export function PlayerControls() {
  const translate = useTranslate();
  const isPaused = usePlayerState(selectIsPaused);
  return (
    <div className={styles.controls}>
      <IconButton label={translate("DHhJ7s")} icon="skipBack" iconSize={16} onClick={() => passOn(player.previous())} />
      <IconButton
        label={translate(isPaused ? "T91vKp" : "IgrLD_")}
        icon={isPaused ? "play" : "pause"}
        iconSize={28}
        onClick={() => void player.playPause()}
      />
      <IconButton label={translate("hXzOVo")} icon="skipForward" iconSize={16} onClick={() => passOn(player.next())} />
      <VolumeControl />
    </div>
  );
}

