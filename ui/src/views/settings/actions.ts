// How the settings controls finish their actions.
import { useCallback } from "react";
import { useInvalidate } from "../../lib/invalidate";
import { logAndNotify } from "../../lib/notify";

/** "Then refresh": refreshes the page data after a success; a failure is only reported. */
export function useThenRefresh<A extends unknown[]>(action: (...args: A) => Promise<unknown>): (...args: A) => Promise<void> {
  const invalidate = useInvalidate();
  return useCallback((...args: A) => action(...args).then(invalidate, (error) => logAndNotify(error)), [action, invalidate]);
}
