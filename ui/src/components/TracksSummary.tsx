import { formatDuration } from "../lib/duration";
import { Message } from "./Message";

export function TracksSummary({ count, duration }: { count: number; duration: number }) {
  return (
    <>
      <Message id="ya5FP6" values={{ 0: count }} />, {formatDuration(duration)}
    </>
  );
}
