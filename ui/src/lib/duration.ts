function twoDigits(value: number): string {
  return value < 10 ? `0${value}` : String(value);
}

/** "mm:ss", or "hh:mm:ss" from one hour on; null and NaN give "00:00". */
export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || Number.isNaN(seconds)) return "00:00";
  const t = Math.trunc(seconds);
  const hours = Math.trunc(t / 3600);
  const minutes = Math.trunc(t / 60) % 60;
  const secs = t % 60;
  const tail = `${twoDigits(minutes)}:${twoDigits(secs)}`;
  return hours > 0 ? `${twoDigits(hours)}:${tail}` : tail;
}

export function useFormattedDuration(seconds: number | null | undefined): string {
  return formatDuration(seconds === null || seconds === undefined ? seconds : Math.trunc(seconds));
}
