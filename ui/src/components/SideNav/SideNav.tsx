import { Children, isValidElement, type ReactElement, type ReactNode } from "react";
import * as NavigationMenu from "@radix-ui/react-navigation-menu";
import { stripAccents } from "../../lib/search";
import styles from "./SideNav.module.css";

/**
 * The letter an entry is listed under: its label's first character without
 * accents, upper-cased, when that is a letter from A to Z; "#" otherwise.
 */
export function initialOf(label: string): string {
  const initial = stripAccents(label.charAt(0)).toUpperCase().charAt(0);
  return initial >= "A" && initial <= "Z" ? initial : "#";
}

/** Entries grouped by initial, the groups in the order their initial first occurs. */
export function groupByInitial<T>(entries: readonly T[], labelOf: (entry: T) => string): [string, T[]][] {
  const groups = new Map<string, T[]>();
  for (const entry of entries) {
    const key = initialOf(labelOf(entry));
    const group = groups.get(key);
    if (group) group.push(entry);
    else groups.set(key, [entry]);
  }
  return [...groups];
}

interface SideNavProps {
  title: string;
  /** Buttons beside the title. */
  actions?: ReactNode;
  /** Shown after the groups, under the heading "///". */
  bottomContent?: ReactNode;
  /** `SideNavLink` elements; each one's `label` decides its group. */
  children?: ReactNode;
}

function Group({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <li className={styles.group}>
      <div className={styles.groupHeading}>{heading}</div>
      <ul className={styles.groupList}>{children}</ul>
    </li>
  );
}

/** A side column of links grouped by initial, under a title. */
export function SideNav({ title, actions, bottomContent, children }: SideNavProps) {
  const entries = Children.toArray(children).filter(isValidElement) as ReactElement<{ label?: string }>[];
  const groups = groupByInitial(entries, (entry) => entry.props.label ?? "");
  return (
    <div className={styles.sideNav} data-quorvel-list>
      <div className={styles.header}>
        <h2 className={styles.title}>{title}</h2>
        {actions !== undefined && <div className={styles.actions}>{actions}</div>}
      </div>
      <NavigationMenu.Root orientation="vertical" aria-label={title}>
        <NavigationMenu.List className={styles.list}>
          {groups.map(([heading, members]) => (
            <Group key={heading} heading={heading}>
              {members}
            </Group>
          ))}
          {bottomContent !== undefined && <Group heading="///">{bottomContent}</Group>}
        </NavigationMenu.List>
      </NavigationMenu.Root>
    </div>
  );
}
