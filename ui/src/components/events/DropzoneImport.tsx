import { useEffect, useState } from "react";
import { translate } from "../../lib/i18n";
import { useInvalidate } from "../../lib/invalidate";
import { invoke, SHELL_EVENTS, subscribe } from "../../lib/native";
import { toasts } from "../../lib/toasts";
import { Message } from "../Message";
import styles from "./DropzoneImport.module.css";
import { addFoldersAndScan } from "./importFolders";

/** What the shell sends with a drop: the local paths, and where they landed. */
interface DragDropPayload {
  paths: string[];
  position: { x: number; y: number };
}

interface FileInfo {
  isDirectory: boolean;
}

/**
 * The dropped paths that are folders themselves, in dropped order; a link to a
 * folder is not one (the check does not follow links). Rejects when any check fails.
 */
async function keepFolders(paths: readonly string[]): Promise<string[]> {
  const infos = await Promise.all(paths.map((path) => invoke<FileInfo>("plugin:fs|lstat", { path })));
  return paths.filter((_, index) => infos[index]?.isDirectory === true);
}

/** Adds the dropped folders to the library and scans it; other items are counted and left. */
export async function importDroppedPaths(paths: readonly string[], invalidate: () => Promise<void>): Promise<void> {
  let folders: string[];
  try {
    folders = await keepFolders(paths);
  } catch {
    // A path that cannot be checked abandons the whole drop, quietly.
    return;
  }
  const skipped = paths.length - folders.length;
  if (skipped !== 0) toasts.add({ type: "warning", title: translate("2b4_El", { skippedItemsCount: skipped }) });
  await addFoldersAndScan(folders, invalidate, () =>
    toasts.add({ type: "success", title: translate("u0aBAt", { 0: folders.length }) }),
  );
}

/** Folders dropped anywhere on the window join the library. */
export function DropzoneImport() {
  const [draggingOver, setDraggingOver] = useState(false);
  const invalidate = useInvalidate();

  useEffect(() => {
    const stop = [
      subscribe(SHELL_EVENTS.dragEnter, () => setDraggingOver(false)),
      subscribe(SHELL_EVENTS.dragOver, () => setDraggingOver(true)),
      subscribe(SHELL_EVENTS.dragLeave, () => setDraggingOver(false)),
      subscribe<DragDropPayload | null>(SHELL_EVENTS.dragDrop, ({ payload }) => {
        setDraggingOver(false);
        const paths = Array.isArray(payload?.paths) ? payload.paths : [];
        void importDroppedPaths(paths, invalidate);
      }),
    ];
    return () => stop.forEach((unlisten) => unlisten());
  }, [invalidate]);

  return (
    <div
      className={draggingOver ? `${styles.overlay} ${styles.visible}` : styles.overlay}
      aria-hidden={!draggingOver}
    >
      <div className={styles.title}>
        <Message id="qPno2N" />
      </div>
      <Message id="dqWxiw" />
    </div>
  );
}
