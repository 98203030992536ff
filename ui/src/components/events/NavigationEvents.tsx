import { useCallback, useEffect } from "react";
import { useNavigate } from "@tanstack/react-router";
import { isPrimaryModifier } from "../../lib/keyboard";
import { getPlatform, subscribe } from "../../lib/native";
import { player } from "../../lib/player";
import { navigateToQueueOrigin } from "../../routes/navigation";
import { KeyBinding } from "../KeyBinding";

/** Navigation from the native menu's events and from the matching shortcuts. */
export function NavigationEvents() {
  const navigate = useNavigate();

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
    ];
    return () => unlisten.forEach((stop) => stop());
  }, [goToLibrary, goToPlaylists, goToSettings, jumpToPlayingTrack]);

  const onKey = useCallback(
    (event: KeyboardEvent) => {
      // On macOS the native menu's accelerators send the events instead.
      if (!isPrimaryModifier(event) || getPlatform() === "macos") return;
      const action = { l: goToLibrary, p: goToPlaylists, ",": goToSettings, t: jumpToPlayingTrack }[event.key];
      action?.();
    },
    [goToLibrary, goToPlaylists, goToSettings, jumpToPlayingTrack],
  );

  return <KeyBinding onKey={onKey} preventInputConflict />;
}
