// The native context menu of a track list: built anew from the selection for
// every right-click, popped up at the pointer, and the chosen entry run.
import { DatabaseBridge } from "../../lib/database";
import { isolate, translate } from "../../lib/i18n";
import { LibraryAPI } from "../../lib/library";
import { invoke } from "../../lib/native";
import { logAndNotify } from "../../lib/notify";
import { player, type QueueOrigin } from "../../lib/player";
import { PlaylistsAPI } from "../../lib/playlists";
import { toasts } from "../../lib/toasts";
import type { Playlist, Track } from "../../lib/types";

export interface ExtraMenuItem {
  label: string;
  action: (selection: string[]) => void;
}

/** One entry of the menu as the shell takes it; `run` stays on the page. */
export interface MenuEntry {
  id?: string;
  text?: string;
  enabled?: boolean;
  item?: "Separator";
  items?: MenuEntry[];
  run?: () => unknown;
}

export interface MenuContext {
  selection: string[];
  track: Track;
  queueOrigin: QueueOrigin;
  playlists: readonly Playlist[];
  extraContextMenu?: readonly ExtraMenuItem[];
  /** Page data invalidation, run after changes the list's data depends on. */
  invalidate: () => Promise<void>;
  navigateToEditor: (trackID: string) => void;
}

const separator: MenuEntry = { item: "Separator" };

function distinct(values: readonly string[]): string[] {
  return [...new Set(values)];
}

export function copyToClipboard(text: string): Promise<void> {
  return invoke<null>("plugin:clipboard-manager|write_text", { text }).then(() => undefined);
}

async function selectedTracks(ids: string[]): Promise<Track[]> {
  return DatabaseBridge.getTracks(ids);
}

/** The menu's entries, in order; each actionable entry carries its `run`. */
export function buildTrackMenu(context: MenuContext): MenuEntry[] {
  const { selection, track, queueOrigin, playlists, extraContextMenu, invalidate } = context;
  const count = selection.length;
  const shownPlaylist = queueOrigin.type === "playlist" ? queueOrigin.playlistID : null;
  const targets = playlists.filter((playlist) => playlist.id !== shownPlaylist);

  const playlistItems: MenuEntry[] = [
    {
      text: translate("74LJxx"),
      run: async () => {
        await PlaylistsAPI.create(translate("dMizp8"), selection);
        await invalidate();
      },
    },
    separator,
    ...(targets.length === 0
      ? [{ text: translate("72U6QS"), enabled: false }]
      : targets.map(
          (playlist): MenuEntry => ({
            text: playlist.name,
            run: async () => {
              if (await PlaylistsAPI.addTracks(playlist.id, selection)) {
                toasts.add({ type: "success", title: translate("sX-FZd", { 0: count, 1: isolate(playlist.name) }) });
              }
            },
          }),
        )),
  ];

  const entries: MenuEntry[] = [
    { text: translate("GEVatD", { selectedCount: count }), enabled: false },
    separator,
    { text: translate("5vhe0W"), run: async () => player.addToQueue(await selectedTracks(selection)) },
    { text: translate("PDeHJT"), run: async () => player.addNextInQueue(await selectedTracks(selection)) },
    separator,
    { text: translate("gLfZlz"), items: playlistItems },
    separator,
    ...distinct([...track.artists, track.album]).map(
      (item): MenuEntry => ({ text: translate("YyH0th", { item: isolate(item) }), run: () => LibraryAPI.search(item) }),
    ),
    separator,
    ...distinct([track.title, ...track.artists, track.album]).map(
      (item): MenuEntry => ({
        text: translate("6LOECU", { item: isolate(item) }),
        run: () => copyToClipboard(item).catch((error) => logAndNotify(error)),
      }),
    ),
  ];
  if (extraContextMenu && extraContextMenu.length > 0) {
    entries.push(separator);
    for (const extra of extraContextMenu) entries.push({ text: extra.label, run: () => extra.action(selection) });
  }
  entries.push(
    separator,
    { text: translate("RRdLhn"), run: () => context.navigateToEditor(track.id) },
    separator,
    { text: translate("gpjuYK"), run: () => invoke("plugin:opener|reveal_item_in_dir", { paths: [track.path] }) },
    {
      text: translate("-Cv-V9"),
      run: async () => {
        const answer = await invoke<string | null>("plugin:dialog|message", {
          message: translate("7hffX7", { 0: count }),
          title: translate("-WSzSX"),
          kind: "warning",
          okLabel: translate("t_YqKh"),
          cancelLabel: translate("dEgA5A"),
        });
        if (answer !== translate("t_YqKh")) return;
        await DatabaseBridge.removeTracks(selection);
        await invalidate();
      },
    },
  );
  return entries;
}

/** Gives every actionable entry an id and collects the actions by id. */
function toNative(entries: MenuEntry[], actions: Map<string, () => unknown>): object[] {
  return entries.map((entry) => {
    if (entry.item) return { item: entry.item };
    const native: Record<string, unknown> = { text: entry.text ?? "", enabled: entry.enabled ?? true };
    if (entry.items) native.items = toNative(entry.items, actions);
    else if (entry.run) {
      const id = `track-menu-${actions.size}`;
      actions.set(id, entry.run);
      native.id = id;
    }
    return native;
  });
}

/** Shows the menu at the pointer and runs the chosen entry. */
export async function popupTrackMenu(entries: MenuEntry[]): Promise<void> {
  const actions = new Map<string, () => unknown>();
  let rid: number | undefined;
  try {
    const made = await invoke<[number, string]>("plugin:menu|new", {
      kind: "Menu",
      options: { items: toNative(entries, actions) },
    });
    rid = made[0];
    const chosen = await invoke<string | null>("plugin:menu|popup", { rid, kind: "Menu" });
    if (chosen === null || chosen === undefined) return;
    const action = actions.get(chosen);
    // Failures of the library reads and writes and of the reveal are not shown.
    await Promise.resolve(action?.()).catch(() => {});
  } catch (error) {
    logAndNotify(error);
  } finally {
    if (rid !== undefined) invoke("plugin:resources|close", { rid }).catch(() => {});
  }
}
