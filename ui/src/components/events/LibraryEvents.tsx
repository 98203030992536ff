import { useEffect } from "react";
import { LibraryAPI } from "../../lib/library";
import { subscribe } from "../../lib/native";
import type { ScanProgress } from "../../lib/types";

/** Feeds the scan progress events to the footer. */
export function LibraryEvents() {
  useEffect(
    () => subscribe<ScanProgress>("LibraryScanProgress", ({ payload }) => LibraryAPI.setRefresh(payload.current, payload.total)),
    [],
  );
  return null;
}
