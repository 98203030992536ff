import { useEffect, useState } from "react";
import * as RadixToast from "@radix-ui/react-toast";
import { DEFAULT_TOAST_TIMEOUT, toasts as manager, type Toast } from "../lib/toasts";
import styles from "./Toasts.module.css";

/** Toasts beyond this many stay on screen but take no input until they close. */
export const TOAST_LIMIT = 10;

/** Shows the toasts of the page-wide manager while mounted. */
export function Toasts() {
  const [list, setList] = useState<Toast[]>([]);

  useEffect(
    () => manager.subscribe((toast) => setList((current) => [toast, ...current])),
    [],
  );

  const close = (id: number) => setList((current) => current.filter((toast) => toast.id !== id));

  return (
    <RadixToast.Provider duration={DEFAULT_TOAST_TIMEOUT} swipeDirection="right" swipeThreshold={40} label="Notifications">
      {list.map((toast, index) => (
        <RadixToast.Root
          key={toast.id}
          className={`${styles.toast} ${styles[toast.type]}`}
          duration={toast.timeout}
          onOpenChange={(open) => {
            if (!open) close(toast.id);
          }}
          data-type={toast.type}
          inert={index >= TOAST_LIMIT}
        >
          <RadixToast.Title>{toast.title}</RadixToast.Title>
        </RadixToast.Root>
      ))}
      <RadixToast.Viewport className={styles.viewport} aria-label="Notifications" />
    </RadixToast.Provider>
  );
}
