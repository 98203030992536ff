// Settings actions and the page's one-time start-up step.
import { AppBridge } from "./app";
import { ConfigBridge } from "./config";
import { loadCatalogue, translate } from "./i18n";
import { LibraryAPI } from "./library";
import { logger } from "./logger";
import { getInitialQueue, invoke } from "./native";
import { logAndNotify } from "./notify";
import { player } from "./player";
import { homepageLabel, versionCheckUrl } from "./site";
import { applyThemeToUI, applyUIMainColorToUI, defaultAccentColor } from "./themes";
import { toasts } from "./toasts";
import type { TrackViewDensity } from "./types";
import { getWindowTheme, setWindowTheme } from "./window";

let initStarted = false;

/** Why an update check failed, shown before the error's own text. */
export const UPDATE_CHECK_CONTEXT = `检查更新时出错，请稍后访问 ${homepageLabel} 获取最新版本`;
export const VERSION_UNAVAILABLE = "无法获取版本信息。";

const isPresent = (value: unknown) => value !== undefined && value !== null && value !== "";

/** The version the service announces: its `version`, else its `tag_name`, else the whole answer. */
export function announcedVersion(answer: unknown): unknown {
  if (answer === null || answer === undefined) throw new TypeError("The version service answered null");
  const fields = answer as { version?: unknown; tag_name?: unknown };
  if (isPresent(fields.version)) return fields.version;
  if (isPresent(fields.tag_name)) return fields.tag_name;
  return answer;
}

/** Forgets that init ran; for tests only. */
export function resetInitForTests(): void {
  initStarted = false;
}

export const SettingsAPI = {
  /**
   * Applies the theme and accent colour, shows the window, then starts the
   * optional rescan and the start-up queue. Runs once per page load.
   *
   * `onReady` is the start-up's own invalidation; `afterScan` the one that
   * follows the start-up rescan, which must read everything again (the scan
   * changed the library after the page first read it).
   */
  async init(onReady: () => Promise<unknown>, afterScan: () => Promise<unknown> = onReady): Promise<void> {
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
      void LibraryAPI.scan().then(() => afterScan());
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

  /**
   * Asks the maker's version service for the latest version and tells the
   * user whether it is newer. Runs only when the user asks for it. Fails only
   * when the application's own version cannot be read.
   */
  async checkForUpdate(): Promise<void> {
    const currentVersion = await invoke<string>("plugin:app|version");
    try {
      const response = await fetch(versionCheckUrl);
      if (!response.ok) throw new Error(VERSION_UNAVAILABLE);
      const latest = announcedVersion(await response.json());
      // Only this check compares versions: the comparer is loaded when it runs, not with the page.
      const { gt: semverGt, valid: semverValid } = await import("semver");
      if (semverValid(currentVersion) === null) throw new TypeError(`Invalid Version: ${currentVersion}`);
      if (typeof latest === "string" && semverValid(latest) !== null && semverGt(latest, currentVersion)) {
        toasts.add({ title: translate("36dAFs", { latestVersion: latest }), type: "success" });
      } else {
        toasts.add({ title: translate("VPEd7H", { currentVersion }), type: "success" });
      }
    } catch (error) {
      logAndNotify(error, UPDATE_CHECK_CONTEXT, true);
    }
  },

  /** The automatic check is not offered: whatever is asked, it stays off. */
  async toggleAutoUpdateChecker(_value: boolean): Promise<void> {
    await ConfigBridge.set("auto_update_checker", false);
  },
};
