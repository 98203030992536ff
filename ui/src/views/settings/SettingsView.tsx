import { Link as RouterLink, Outlet } from "@tanstack/react-router";
import { Message } from "../../components/Message";
import { View } from "../../components/widgets";
import styles from "./SettingsView.module.css";

const PAGES = [
  { to: "/settings/library", label: "exYcTF" },
  { to: "/settings/audio", label: "_rTz0M" },
  { to: "/settings/ui", label: "GfnKOF" },
  { to: "/settings/about", label: "uyJsf6" },
] as const;

/** The settings frame: one centred column with the page menu to its left. */
export default function SettingsView() {
  return (
    <View layout="centered" hasPadding>
      <nav>
        <ul className={styles.nav}>
          {PAGES.map((page) => (
            <li key={page.to}>
              <RouterLink
                to={page.to}
                className={styles.navLink}
                activeProps={{ className: `${styles.navLink} ${styles.navLinkActive}` }}
                draggable={false}
              >
                <Message id={page.label} />
              </RouterLink>
            </li>
          ))}
        </ul>
      </nav>
      <Outlet />
    </View>
  );
}
