import { useCallback, useRef } from "react";
import { useTranslate } from "../../lib/i18n";
import { isPrimaryModifier } from "../../lib/keyboard";
import { LibraryAPI } from "../../lib/library";
import { useLibraryStore } from "../../stores/library";
import { KeyBinding } from "../KeyBinding";
import styles from "./Layout.module.css";

export function SearchBox() {
  const translate = useTranslate();
  const search = useLibraryStore((state) => state.search);
  const input = useRef<HTMLInputElement>(null);

  const onKey = useCallback((event: KeyboardEvent) => {
    if (event.key.toLowerCase() === "f" && isPrimaryModifier(event)) {
      event.preventDefault();
      input.current?.select();
    }
  }, []);

  return (
    <div className={styles.searchBox}>
      <KeyBinding onKey={onKey} preventInputConflict />
      <input
        ref={input}
        type="text"
        className={search === "" ? styles.searchInput : `${styles.searchInput} ${styles.searchInputFilled}`}
        placeholder={translate("TbMiWH")}
        aria-label={translate("W3k0Mw")}
        spellCheck={false}
        value={search}
        onChange={(event) => LibraryAPI.search(event.currentTarget.value)}
        onFocus={(event) => event.currentTarget.select()}
        onMouseUp={(event) => event.preventDefault()}
      />
      {search !== "" && (
        <button
          type="button"
          className={styles.searchClear}
          aria-label={translate("V8yTm6")}
          data-quorvel-action
          onClick={() => LibraryAPI.search("")}
        >
          ×
        </button>
      )}
    </div>
  );
}
