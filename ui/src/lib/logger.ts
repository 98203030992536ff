// Writes to the native log (standard output, console and log file) and
// mirrors the native log's records into the page's console.
import { invoke, listen, SHELL_EVENTS, type UnlistenFn } from "./native";

export const LogLevel = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;

function write(level: number, message: string): void {
  invoke("plugin:log|log", { level, message }).catch(() => {});
}

export const logger = {
  info: (message: string) => write(LogLevel.info, message),
  warn: (message: string) => write(LogLevel.warn, message),
  error: (message: string) => write(LogLevel.error, message),
};

// ESC or CSI followed by a control sequence (colours, cursor moves).
const ANSI = /(?:\u001b\[|\u009b)[0-?]*[ -/]*[@-~]|\u001b[@-Z\\-_]/g;

export function stripAnsi(text: string): string {
  return text.replace(ANSI, "");
}

interface LogRecord {
  level: number | string;
  message: string;
}

const CONSOLE_BY_LEVEL: Record<string, (message: string) => void> = {
  "1": (m) => console.log(m),
  trace: (m) => console.log(m),
  "2": (m) => console.debug(m),
  debug: (m) => console.debug(m),
  "3": (m) => console.info(m),
  info: (m) => console.info(m),
  "4": (m) => console.warn(m),
  warn: (m) => console.warn(m),
  "5": (m) => console.error(m),
  error: (m) => console.error(m),
};

/** Copies every native log record to the console. */
export function attachLogConsole(): Promise<UnlistenFn> {
  return listen<LogRecord>(SHELL_EVENTS.log, ({ payload }) => {
    const print = CONSOLE_BY_LEVEL[String(payload.level).toLowerCase()] ?? CONSOLE_BY_LEVEL.info!;
    print(stripAnsi(String(payload.message)));
  });
}
