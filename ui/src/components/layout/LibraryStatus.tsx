import { useLibraryStore } from "../../stores/library";
import { Message } from "../Message";
import { TracksSummary } from "../TracksSummary";
import styles from "./Layout.module.css";

export function LibraryStatus() {
  const refreshing = useLibraryStore((state) => state.refreshing);
  const refresh = useLibraryStore((state) => state.refresh);
  const tracksStatus = useLibraryStore((state) => state.tracksStatus);

  if (refreshing) {
    if (refresh.total === 0) return <Message id="5SQjFE" />;
    const percent = Math.round((refresh.current / refresh.total) * 100);
    return (
      <div className={styles.progress}>
        <div
          className={styles.progressTrack}
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <div className={styles.progressFill} style={{ width: `${percent}%` }} />
        </div>
        <span className={styles.progressLabel}>
          {refresh.current} / {refresh.total}
        </span>
      </div>
    );
  }
  if (tracksStatus) return <TracksSummary count={tracksStatus.count} duration={tracksStatus.duration} />;
  return null;
}
