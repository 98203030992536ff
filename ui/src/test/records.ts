// Small recorders for page tests: the toasts shown, and a network that is never reached.
import { afterEach, beforeEach, vi, type Mock } from "vitest";
import { toasts, type Toast } from "../lib/toasts";

/** Collects every toast shown during each test of the file. */
export function recordToasts(): Toast[] {
  const shown: Toast[] = [];
  let stop = () => {};
  beforeEach(() => {
    shown.length = 0;
    stop = toasts.subscribe((toast) => shown.push(toast));
  });
  afterEach(() => stop());
  return shown;
}

/**
 * Replaces `fetch` during each test of the file with a mock that fails as an
 * unreachable network would; a test gives it the answers it needs.
 */
export function offlineFetch(): { readonly mock: Mock<typeof fetch> } {
  const holder = { mock: vi.fn<typeof fetch>() };
  beforeEach(() => {
    holder.mock = vi.fn<typeof fetch>(() => Promise.reject(new TypeError("no network in tests")));
    vi.stubGlobal("fetch", holder.mock);
  });
  afterEach(() => void vi.unstubAllGlobals());
  return holder;
}
