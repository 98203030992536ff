// The one module that touches what the native shell injects into the page:
// the command and event transport (`window.__SONAVEL__`) and the start-up
// globals. Everything else in the page goes through here, so tests can
// replace the transport and the shell's names live in one place.
import type { Config, Track } from "./types";

export type UnlistenFn = () => void;

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export interface InvokeOptions {
  /**
   * Fetches a result that the native side kept out of band, given the one-time
   * id it answered with; without it every result comes in the command's reply.
   */
  bulk?: (id: string) => Promise<unknown>;
}

export interface NativeTransport {
  /** Calls "plugin:NAME|COMMAND"; resolves to the JSON result, rejects with the bare error text. */
  invoke(key: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  /** Subscribes to a native event; resolves to the function that unsubscribes. */
  listen(event: string, handler: (event: NativeEvent<unknown>) => void): Promise<UnlistenFn>;
  /** Turns a local file path into a URL of the shell's asset protocol. */
  convertFileSrc?(path: string, protocol?: string): string;
}

/**
 * The function the program's web-process extension puts into the page: fetches
 * the result kept under a one-time id and builds it in the page, then calls back
 * with (null, value) or (reason).
 */
export interface BulkFetch {
  (id: string, callback: (error: unknown, value?: unknown) => void): void;
  version?: number;
}

/**
 * The extension's function for local files: takes the file opened for the page
 * under a one-time id and calls back with (null, url), a URL the page's media
 * elements play it from, or (reason). `release(url)` closes the file again.
 */
export interface FileFetch {
  (id: string, callback: (error: unknown, url?: string) => void): void;
  release?: (url: string) => void;
  /** Bytes read so far from the file behind the URL, -1 when it names none. */
  progress?: (url: string) => number;
  version?: number;
}

declare global {
  interface Window {
    __SONAVEL__?: NativeTransport;
    __SONAVEL_BULK__?: BulkFetch;
    __SONAVEL_FILE__?: FileFetch;
    __QUORVEL_INITIAL_CONFIG?: Config;
    __QUORVEL_PLATFORM?: string;
    __QUORVEL_INITIAL_QUEUE?: Track[] | null;
    __QUORVEL_STREAM_SERVER_URL?: string;
  }
}

/** Label of the application's one window. */
export const WINDOW_LABEL = "main";

/** Marks page elements on which pressing and dragging moves the window. */
export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

/** Native events the shell itself emits. */
export const SHELL_EVENTS = {
  log: "log://log",
  themeChanged: "window://theme-changed",
  dragEnter: "window://drag-enter",
  dragOver: "window://drag-over",
  dragDrop: "window://drag-drop",
  dragLeave: "window://drag-leave",
} as const;

const UNAVAILABLE = "The native bridge is not available";

function transport(): NativeTransport | undefined {
  return typeof window === "undefined" ? undefined : window.__SONAVEL__;
}

/** The version of the extension's function this page speaks. */
const BULK_VERSION = 1;

/**
 * Large results (the library's track list) reach the page fastest through the
 * program's web-process extension, which builds them in the page straight from
 * shared memory. Where the extension is not there (or speaks another version)
 * every result comes in the command's reply, with the same value.
 */
function bulkFetch(): ((id: string) => Promise<unknown>) | undefined {
  const fetch = typeof window === "undefined" ? undefined : window.__SONAVEL_BULK__;
  if (typeof fetch !== "function" || fetch.version !== BULK_VERSION) return undefined;
  return (id) =>
    new Promise((resolve, reject) => {
      fetch(id, (error, value) => (error === null || error === undefined ? resolve(value) : reject(error)));
    });
}

export function invoke<T>(key: string, args?: Record<string, unknown>): Promise<T> {
  const native = transport();
  if (!native) return Promise.reject(UNAVAILABLE);
  try {
    const bulk = bulkFetch();
    return (bulk ? native.invoke(key, args ?? {}, { bulk }) : native.invoke(key, args ?? {})) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export async function listen<T>(
  event: string,
  handler: (event: NativeEvent<T>) => void,
): Promise<UnlistenFn> {
  const native = transport();
  if (!native) throw new Error(UNAVAILABLE);
  return native.listen(event, handler as (event: NativeEvent<unknown>) => void);
}

/**
 * Subscribes for as long as the caller needs: the returned function may be
 * called before the subscription is in place and still removes it.
 */
export function subscribe<T>(event: string, handler: (event: NativeEvent<T>) => void): UnlistenFn {
  let stopped = false;
  let unlisten: UnlistenFn | undefined;
  listen<T>(event, handler).then(
    (fn) => {
      if (stopped) fn();
      else unlisten = fn;
    },
    () => {},
  );
  return () => {
    stopped = true;
    unlisten?.();
  };
}

/** The version of the extension's file function this page speaks. */
const FILE_VERSION = 2;

function fileFunction(): FileFetch | undefined {
  const take = typeof window === "undefined" ? undefined : window.__SONAVEL_FILE__;
  return typeof take === "function" && take.version === FILE_VERSION ? take : undefined;
}

/**
 * A URL the audio element plays a local file from, through the program's
 * web-process extension: the asset protocol opens the file for the page (within
 * its scope, by its checks) and the element reads the opened file as it plays,
 * only what it needs, seeking at once; nothing is read into the page. Undefined
 * where the extension is not there; rejects with the asset protocol's refusal or
 * the extension's reason. The URL is given back with `releasePlayableFile`.
 */
export function openPlayableFile(path: string): Promise<string> | undefined {
  const take = fileFunction();
  if (take === undefined) return undefined;
  return invoke<{ id: string }>("plugin:asset-protocol|open", { path }).then(
    ({ id }) =>
      new Promise<string>((resolve, reject) => {
        take(id, (error, url) => (error === null || error === undefined ? resolve(url!) : reject(error)));
      }),
  );
}

/**
 * How many bytes the element's pipeline has read so far from the file behind a
 * URL of `openPlayableFile`; undefined for any other URL, or where the
 * extension cannot tell.
 */
export function playableFileProgress(url: string): number | undefined {
  const read = fileFunction()?.progress?.(url);
  return typeof read === "number" && read >= 0 ? read : undefined;
}

/** Closes the file behind a URL of `openPlayableFile`. */
export function releasePlayableFile(url: string): void {
  fileFunction()?.release?.(url);
}

export function convertFileSrc(path: string): string {
  const native = transport();
  if (native?.convertFileSrc) return native.convertFileSrc(path, "asset");
  return `asset://localhost/${encodeURIComponent(path)}`;
}

export function getInjectedConfig(): Config | undefined {
  return window.__QUORVEL_INITIAL_CONFIG;
}

export function getPlatform(): string {
  return window.__QUORVEL_PLATFORM ?? "linux";
}

export function getInitialQueue(): Track[] | null {
  return window.__QUORVEL_INITIAL_QUEUE ?? null;
}

export function getStreamServerUrl(): string | undefined {
  return window.__QUORVEL_STREAM_SERVER_URL;
}
