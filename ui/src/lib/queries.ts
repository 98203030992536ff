// The page's query cache and the two queries of data the native side owns.
// Neither goes stale by age: they are read again only after an invalidation.
import { QueryClient, queryOptions } from "@tanstack/react-query";
import { ConfigBridge } from "./config";
import { DatabaseBridge } from "./database";
import { getInjectedConfig } from "./native";

export const queryClient = new QueryClient();

const neverStale = {
  staleTime: Infinity,
  refetchOnWindowFocus: false,
  refetchOnReconnect: false,
} as const;

export const allTracksQuery = queryOptions({
  queryKey: ["all_tracks"],
  queryFn: () => DatabaseBridge.getAllTracks(),
  ...neverStale,
});

// Captured once, when the page's code is loaded.
const injectedConfig = getInjectedConfig();

export const configQuery = queryOptions({
  queryKey: ["config"],
  queryFn: () => ConfigBridge.getAll(),
  initialData: injectedConfig,
  ...neverStale,
  // Kept for the page's life: once dropped, the next view would rebuild it
  // from the record injected at load and show settings long since changed.
  gcTime: Infinity,
});
