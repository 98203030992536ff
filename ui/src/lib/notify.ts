import { logger } from "./logger";
import { toasts } from "./toasts";

/** Text of any raised value: an error's message, a native error's display text. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * The page's one way of reporting a failure: a native log line (error level,
 * or warn when `warn` is set) and, unless `silent` is set, a danger toast.
 */
export function logAndNotify(error: unknown, context?: string | null, warn?: unknown, silent?: unknown): void {
  let message = errorMessage(error);
  if (context !== null && context !== undefined) message = `${context}: ${message}`;
  if (warn) logger.warn(message);
  else logger.error(message);
  if (silent === false || silent === undefined) toasts.add({ title: message, type: "danger" });
}
