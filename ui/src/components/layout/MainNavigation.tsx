import * as NavigationMenu from "@radix-ui/react-navigation-menu";
import { Link, useLocation } from "@tanstack/react-router";
import { useTranslate } from "../../lib/i18n";
import { Icon, type IconName } from "../Icon";
import styles from "./Layout.module.css";

const entries: { to: "/library" | "/artists" | "/playlists" | "/settings"; title: string; icon: IconName }[] = [
  { to: "/library", title: "exYcTF", icon: "musicalNotes" },
  { to: "/artists", title: "R_7J0Z", icon: "microphone" },
  { to: "/playlists", title: "fI-mNw", icon: "playlist" },
  { to: "/settings", title: "Tz0i8g", icon: "settings" },
];

/** Whether `pathname` is `target` or lies below it. */
export function isActivePath(pathname: string, target: string): boolean {
  return pathname === target || pathname.startsWith(`${target}/`);
}

export function MainNavigation() {
  const translate = useTranslate();
  const pathname = useLocation({ select: (location) => location.pathname });
  return (
    <NavigationMenu.Root aria-label={translate("HRha_x")} className={styles.nav}>
      <NavigationMenu.List className={styles.navList}>
        {entries.map((entry) => {
          const active = isActivePath(pathname, entry.to);
          const title = translate(entry.title);
          return (
            <NavigationMenu.Item key={entry.to} className={styles.navItem}>
              <NavigationMenu.Link asChild active={active}>
                <Link
                  to={entry.to}
                  title={title}
                  aria-label={title}
                  draggable={false}
                  className={active ? `${styles.navLink} ${styles.navLinkActive}` : styles.navLink}
                >
                  <Icon name={entry.icon} size={16} />
                </Link>
              </NavigationMenu.Link>
            </NavigationMenu.Item>
          );
        })}
      </NavigationMenu.List>
    </NavigationMenu.Root>
  );
}
