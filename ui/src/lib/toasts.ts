// The page-wide toast manager. Callers add toasts at any time; the toast
// view (components/Toasts) subscribes while it is mounted. A toast added
// while no view listens is dropped.

export type ToastType = "success" | "info" | "warning" | "danger";

export interface ToastOptions {
  title: string;
  type?: ToastType | string;
  timeout?: number;
}

export interface Toast {
  id: number;
  title: string;
  type: ToastType;
  timeout: number;
}

export const DEFAULT_TOAST_TIMEOUT = 4000;

type Listener = (toast: Toast) => void;

function normaliseType(type: unknown): ToastType {
  return type === "success" || type === "warning" || type === "danger" ? type : "info";
}

export class ToastManager {
  private nextId = 1;
  private listeners = new Set<Listener>();

  add(options: ToastOptions): number {
    const toast: Toast = {
      id: this.nextId++,
      title: options.title,
      type: normaliseType(options.type),
      timeout: options.timeout ?? DEFAULT_TOAST_TIMEOUT,
    };
    for (const listener of this.listeners) listener(toast);
    return toast.id;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }
}

export const toasts = new ToastManager();
