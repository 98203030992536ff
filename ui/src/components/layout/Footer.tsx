import { useTranslate } from "../../lib/i18n";
import { LibraryStatus } from "./LibraryStatus";
import { MainNavigation } from "./MainNavigation";
import styles from "./Layout.module.css";

export function Footer() {
  const translate = useTranslate();
  return (
    <footer className={styles.footer}>
      <div className={styles.footerNav}>
        <MainNavigation />
      </div>
      <div className={styles.footerStatus} aria-label={translate("bSOUu3")}>
        <LibraryStatus />
      </div>
    </footer>
  );
}
