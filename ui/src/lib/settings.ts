// Settings actions and the page's one-time start-up step.
import { AppBridge } from "./app";
import { ConfigBridge } from "./config";
import { loadCatalogue } from "./i18n";
import { LibraryAPI } from "./library";
import { logger } from "./logger";
import { getInitialQueue } from "./native";
import { player } from "./player";
import { applyThemeToUI, applyUIMainColorToUI, defaultAccentColor } from "./themes";
import type { TrackViewDensity } from "./types";
import { getWindowTheme, setWindowTheme } from "./window";

let initStarted = false;

/** Forgets that init ran; for tests only. */
export function resetInitForTests(): void {
  initStarted = false;
}

export const SettingsAPI = {
  /**
   * Applies the theme and accent colour, shows the window, then starts the
   * optional rescan and the start-up queue. Runs once per page load.
   */
  async init(onReady: () => Promise<unknown>): Promise<void> {
    if (initStarted) return;
    initStarted = true;

    try {
      const [theme, accent] = await Promise.all([getWindowTheme(), ConfigBridge.get("ui_accent_color")]);
      applyThemeToUI(theme);
      applyUIMainColorToUI(accent ?? defaultAccentColor);
    } catch (error) {
      // The window is created hidden: show it in the default colours rather
      // than leave the user with no window at all, then report the failure.
      applyThemeToUI("light");
      applyUIMainColorToUI(defaultAccentColor);
      await AppBridge.showWindow().catch(() => {});
      throw error;
    }
    await AppBridge.showWindow();
    logger.info("UI is ready!");

    if (ConfigBridge.getInitial("library_autorefresh") === true) {
      void LibraryAPI.scan().then(() => onReady());
    }

    const queue = getInitialQueue();
    if (Array.isArray(queue) && queue.length > 0) {
      logger.info(`Starting queue from file associations (${queue.length} tracks)`);
      await player.start(queue, queue[0]!.id, { type: "file_associations" });
    }

    await onReady();
  },

  async setTheme(value: string): Promise<void> {
    await ConfigBridge.set("theme", value);
    if (value === "__system") await setWindowTheme(null);
    else if (value === "light" || value === "dark") await setWindowTheme(value);
    applyThemeToUI(await getWindowTheme());
  },

  async setUIMainColor(color: string): Promise<void> {
    await ConfigBridge.set("ui_accent_color", color);
  },

  async setTracksDensity(density: TrackViewDensity): Promise<void> {
    await ConfigBridge.set("track_view_density", density);
  },

  async toggleLibraryAutorefresh(value: boolean): Promise<void> {
    await ConfigBridge.set("library_autorefresh", value);
  },

  async toggleDisplayNotifications(value: boolean): Promise<void> {
    await ConfigBridge.set("notifications", value);
  },

  async toggleFollowPlayingTrack(value: boolean): Promise<void> {
    await ConfigBridge.set("audio_follow_playing_track", value);
  },

  /** Switches the language at once and stores it; nothing is stored when loading fails. */
  async setLanguage(code: string): Promise<void> {
    await loadCatalogue(code);
    await ConfigBridge.set("language", code);
  },
};
