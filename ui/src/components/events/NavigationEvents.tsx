import { useCallback, useEffect } from "react";
import { useNavigate } from "@tanstack/react-router";
import { useInvalidate } from "../../lib/invalidate";
import { isPrimaryModifier } from "../../lib/keyboard";
import { getPlatform, subscribe } from "../../lib/native";
import { player } from "../../lib/player";
import { navigateToQueueOrigin } from "../../routes/navigation";
import { KeyBinding } from "../KeyBinding";
import { addFoldersAndScan, openFolderDialog } from "./importFolders";

/** Only a list of texts counts as folders; anything else is an empty list. */
function folderList(payload: unknown): string[] {
  return Array.isArray(payload) ? payload.filter((entry): entry is string => typeof entry === "string") : [];
}

/** Navigation and folder adding from the native menu's events and from the matching shortcuts. */
export function NavigationEvents() {
  const navigate = useNavigate();
  const invalidate = useInvalidate();

  const goToLibrary = useCallback(() => void navigate({ to: "/library" }), [navigate]);
  const goToPlaylists = useCallback(() => void navigate({ to: "/playlists" }), [navigate]);
  const goToSettings = useCallback(() => void navigate({ to: "/settings/library" }), [navigate]);
  const jumpToPlayingTrack = useCallback(() => navigateToQueueOrigin(player.getQueueOrigin(), navigate), [navigate]);

  useEffect(() => {
    const unlisten = [
      subscribe("GoToLibrary", goToLibrary),
      subscribe("GoToPlaylists", goToPlaylists),
      subscribe("GoToSettings", goToSettings),
      subscribe("JumpToPlayingTrack", jumpToPlayingTrack),
      subscribe<unknown>("AddLibraryFolders", ({ payload }) => void addFoldersAndScan(folderList(payload), invalidate)),
    ];
    return () => unlisten.forEach((stop) => stop());
  }, [goToLibrary, goToPlaylists, goToSettings, jumpToPlayingTrack, invalidate]);

  const onKey = useCallback(
    (event: KeyboardEvent) => {
      // On macOS the native menu's accelerators send the events instead.
      if (!isPrimaryModifier(event) || getPlatform() === "macos") return;
      if (event.key === "o") {
        event.preventDefault();
        void openFolderDialog(invalidate);
        return;
      }
      const action = { l: goToLibrary, p: goToPlaylists, ",": goToSettings, t: jumpToPlayingTrack }[event.key];
      action?.();
    },
    [goToLibrary, goToPlaylists, goToSettings, jumpToPlayingTrack, invalidate],
  );

  return <KeyBinding onKey={onKey} preventInputConflict />;
}
