import { useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import * as NavigationMenu from "@radix-ui/react-navigation-menu";
import { Link, type LinkProps } from "@tanstack/react-router";
import { popupTrackMenu, type MenuEntry } from "../TracksList/contextMenu";
import { useTranslate } from "../../lib/i18n";
import { isComposing } from "../../lib/keyboard";
import { logAndNotify } from "../../lib/notify";
import styles from "./SideNav.module.css";

/** A native menu entry: a plain item, or a predefined one such as a separator. */
export type SideNavMenuItem = { text: string; action: () => unknown } | { item: "Separator" };

interface SideNavLinkProps {
  label: string;
  /** Shown, set apart, in place of an empty label; the entry is still listed as empty (under "#"). */
  placeholder?: string;
  /** Given back to `onRename`. */
  id: string;
  linkOptions: LinkProps;
  onRename?: (id: string, name: string) => unknown;
  /** Entries after "Rename" in the native context menu. */
  contextMenuItems?: readonly SideNavMenuItem[];
}

/** One entry of a `SideNav`: a link that can be renamed in place and has a native menu. */
export function SideNavLink({ label, placeholder, id, linkOptions, onRename, contextMenuItems }: SideNavLinkProps) {
  const translate = useTranslate();
  const [renaming, setRenaming] = useState(false);
  // Leaving the field unmounts it, which may blur it once more: one ending only.
  const ended = useRef(false);

  const startRenaming = () => {
    ended.current = false;
    setRenaming(true);
  };
  const endRenaming = (name: string | null) => {
    if (ended.current) return;
    ended.current = true;
    setRenaming(false);
    if (name !== null) onRename?.(id, name);
  };

  const onContextMenu = (event: MouseEvent) => {
    if (!onRename && !contextMenuItems) return;
    event.preventDefault();
    const entries: MenuEntry[] = [
      { text: translate("2wxgft"), run: startRenaming },
      ...(contextMenuItems ?? []).map(
        (entry): MenuEntry => ("item" in entry ? { item: entry.item } : { text: entry.text, run: entry.action }),
      ),
    ];
    popupTrackMenu(entries).catch(logAndNotify);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (isComposing(event)) return;
    if (event.code === "Enter") endRenaming(event.currentTarget.value);
    else if (event.key === "Escape") endRenaming(null);
  };

  return (
    <NavigationMenu.Item>
      {renaming ? (
        <input
          className={styles.renameInput}
          defaultValue={label}
          dir="auto"
          aria-label={translate("2wxgft")}
          autoFocus
          onFocus={(event) => event.currentTarget.select()}
          onKeyDown={onKeyDown}
          onBlur={(event) => endRenaming(event.currentTarget.value)}
        />
      ) : (
        <NavigationMenu.Link asChild>
          {/* A name is laid out in its own direction, so a long right-to-left
              one is cut at its end, not at its start. */}
          <Link
            {...linkOptions}
            className={styles.link}
            activeProps={{ className: styles.active }}
            draggable={false}
            dir="auto"
            onContextMenu={onContextMenu}
          >
            {label === "" && placeholder !== undefined ? <span className={styles.placeholder}>{placeholder}</span> : label}
          </Link>
        </NavigationMenu.Link>
      )}
    </NavigationMenu.Item>
  );
}
