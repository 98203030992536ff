// Adding music folders from outside the settings page: the native menu's
// folder dialog (the `AddLibraryFolders` event), the Ctrl+O dialog and
// dropped folders all take this one road.
import { LibraryAPI } from "../../lib/library";
import { invoke } from "../../lib/native";

/** Title of the folder dialog that the Ctrl+O shortcut opens. */
export const FOLDER_DIALOG_TITLE = "选择音乐文件夹";

/**
 * Merges the folders into the library folders, scans all of them, then
 * refreshes the page data, each step awaited. Both library actions report
 * their own failures, so the refresh always runs. An empty list does nothing.
 * `onAdded` runs between adding and scanning (the drop zone's toast).
 */
export async function addFoldersAndScan(
  folders: readonly string[],
  invalidate: () => Promise<void>,
  onAdded?: () => void,
): Promise<void> {
  if (folders.length === 0) return;
  await LibraryAPI.addLibraryFolders(folders);
  onAdded?.();
  await LibraryAPI.scan();
  await invalidate();
}

/** Asks the user for one folder; null when cancelled or when the dialog failed. */
export async function pickLibraryFolder(): Promise<string | null> {
  try {
    const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
      directory: true,
      multiple: false,
      title: FOLDER_DIALOG_TITLE,
    });
    if (Array.isArray(picked)) return typeof picked[0] === "string" ? picked[0] : null;
    return typeof picked === "string" && picked !== "" ? picked : null;
  } catch {
    return null;
  }
}

/** The Ctrl+O road: a chosen folder is added and scanned; cancelling does nothing. */
export async function openFolderDialog(invalidate: () => Promise<void>): Promise<void> {
  const folder = await pickLibraryFolder();
  if (folder !== null) await addFoldersAndScan([folder], invalidate);
}
