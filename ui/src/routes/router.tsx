// The route tree. The current route lives in the address fragment (hash
// history); the native side sets the start view's fragment on first load.
import type { QueryClient } from "@tanstack/react-query";
import {
  createHashHistory,
  createRootRouteWithContext,
  createRoute,
  createRouter,
  lazyRouteComponent,
  redirect,
  type RouterHistory,
} from "@tanstack/react-router";
import { DatabaseBridge } from "../lib/database";
import { invoke } from "../lib/native";
import { player } from "../lib/player";
import type { TracksGroup } from "../lib/types";
import { allTracksQuery, configQuery, queryClient as pageQueryClient } from "../lib/queries";
import { RootLayout } from "../components/layout/RootLayout";
import { NotFoundView, PassErrorToRoot, RootErrorView } from "../components/ErrorViews";
import { artistLink } from "./navigation";

export const PLAYLIST_NOT_FOUND = "Playlist not found";

interface RouterContext {
  queryClient: QueryClient;
}

export interface RootSearch {
  jump_to_playing_track?: boolean;
}

export interface AlbumSearch {
  focused_album?: string;
}

export function validateRootSearch(raw: Record<string, unknown>): RootSearch {
  return raw.jump_to_playing_track ? { jump_to_playing_track: true } : {};
}

export function validateAlbumSearch(raw: Record<string, unknown>): AlbumSearch {
  const value = raw.focused_album;
  // A hand-written address may carry a number-like album name unquoted.
  if (typeof value === "number") return { focused_album: String(value) };
  return typeof value === "string" && value !== "" ? { focused_album: value } : {};
}

export const rootRoute = createRootRouteWithContext<RouterContext>()({
  component: RootLayout,
  errorComponent: RootErrorView,
  notFoundComponent: NotFoundView,
  validateSearch: validateRootSearch,
  loader: ({ context }) => context.queryClient.ensureQueryData(configQuery),
});

const LibraryRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/library",
  component: lazyRouteComponent(() => import("../views/library/LibraryView")),
  loader: async ({ context }) => {
    // The playlists are asked for first: the native side answers library reads one
    // at a time, and the layout waits for this loader, while the track list (the
    // view's own query, whose failure shows there) can take long in a large library.
    const playlists = DatabaseBridge.getAllPlaylists();
    void context.queryClient.prefetchQuery(allTracksQuery);
    return { playlists: await playlists };
  },
});

const PlaylistsRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/playlists",
  component: lazyRouteComponent(() => import("../views/playlists/PlaylistsView")),
  beforeLoad: async ({ location }) => {
    const playlists = await DatabaseBridge.getAllPlaylists();
    const onPlaylist = location.pathname.replace(/\/$/, "") !== "/playlists";
    if (!onPlaylist && playlists.length > 0) {
      // Prefer the playlist the queue came from, but only when it still
      // exists: a deleted one would send us back here, over and over.
      const origin = player.getQueueOrigin();
      const fromQueue =
        origin?.type === "playlist" ? playlists.find((playlist) => playlist.id === origin.playlistID) : undefined;
      const target = fromQueue ?? playlists[0]!;
      throw redirect({ to: "/playlists/$playlistID", params: { playlistID: target.id }, replace: true });
    }
    return { playlists };
  },
  loader: ({ context }) => ({ playlists: context.playlists }),
});

const PlaylistsPlaylistIDRoute = createRoute({
  getParentRoute: () => PlaylistsRoute,
  path: "$playlistID",
  component: lazyRouteComponent(() => import("../views/playlists/PlaylistView")),
  loader: async ({ params }) => {
    let playlist;
    try {
      playlist = await DatabaseBridge.getPlaylist(params.playlistID);
    } catch (error) {
      if (error === PLAYLIST_NOT_FOUND) throw redirect({ to: "/playlists", replace: true });
      throw error;
    }
    const playlistTracks = await DatabaseBridge.getTracks(playlist.tracks);
    return { playlistTracks };
  },
});

const ArtistsRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/artists",
  component: lazyRouteComponent(() => import("../views/artists/ArtistsView")),
  beforeLoad: async ({ location }) => {
    const [artists, hasCompilations] = await Promise.all([
      DatabaseBridge.getAllArtists(),
      DatabaseBridge.hasCompilations(),
    ]);
    if (location.pathname.replace(/\/$/, "") === "/artists") {
      // Every target is a page of its own (the empty name too), so a
      // redirect never lands back here.
      const origin = player.getQueueOrigin();
      if (origin?.type === "artist" && artists.length > 0) {
        throw redirect({ ...artistLink(origin.artistID), replace: true });
      }
      if (artists.length > 0) throw redirect({ ...artistLink(artists[0]!), replace: true });
      if (hasCompilations) throw redirect({ to: "/artists/presets/compilations", replace: true });
    }
    return { artists, hasCompilations };
  },
  loader: ({ context }) => ({ artists: context.artists, hasCompilations: context.hasCompilations }),
});

/** Album groups and, fetched alongside, the playlists their menus offer. */
async function withPlaylists(albumsRequest: Promise<TracksGroup[]>) {
  const [albums, playlists] = await Promise.all([albumsRequest, DatabaseBridge.getAllPlaylists()]);
  return { albums, playlists };
}

const ArtistsPresetsCompilationsRoute = createRoute({
  getParentRoute: () => ArtistsRoute,
  path: "presets/compilations",
  component: lazyRouteComponent(() => import("../views/artists/CompilationsView")),
  validateSearch: validateAlbumSearch,
  loader: () => withPlaylists(DatabaseBridge.getCompilationAlbums()),
});

// The albums of the album artist with the empty name.
const ArtistsPresetsUnnamedRoute = createRoute({
  getParentRoute: () => ArtistsRoute,
  path: "presets/unnamed",
  component: lazyRouteComponent(() => import("../views/artists/ArtistView"), "UnnamedArtistView"),
  validateSearch: validateAlbumSearch,
  loader: () => withPlaylists(DatabaseBridge.getArtistTracks("")),
});

const ArtistsArtistIDRoute = createRoute({
  getParentRoute: () => ArtistsRoute,
  path: "$artistID",
  component: lazyRouteComponent(() => import("../views/artists/ArtistView")),
  validateSearch: validateAlbumSearch,
  loader: ({ params }) => withPlaylists(DatabaseBridge.getArtistTracks(params.artistID)),
});

const TracksTrackIDRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/tracks/$trackID",
  component: lazyRouteComponent(() => import("../views/tracks/TrackEditorView")),
  loader: async ({ params }) => {
    if (!params.trackID) throw new Error("Track ID should not be null");
    const [track] = await DatabaseBridge.getTracks([params.trackID]);
    if (!track) throw new Error("Track not found");
    return { track };
  },
});

const SettingsRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/settings",
  component: lazyRouteComponent(() => import("../views/settings/SettingsView")),
  beforeLoad: ({ location }) => {
    if (location.pathname.replace(/\/$/, "") === "/settings") {
      throw redirect({ to: "/settings/library", replace: true });
    }
  },
  loader: async () => {
    const [version, shellVersion, appStorageDir] = await Promise.all([
      invoke<string>("plugin:app|version"),
      invoke<string>("plugin:app|shell_version"),
      invoke<string>("plugin:config|get_storage_dir"),
    ]);
    return { version, shellVersion, appStorageDir };
  },
});

const SettingsLibraryRoute = createRoute({
  getParentRoute: () => SettingsRoute,
  path: "library",
  component: lazyRouteComponent(() => import("../views/settings/SettingsLibrary")),
});

const SettingsAudioRoute = createRoute({
  getParentRoute: () => SettingsRoute,
  path: "audio",
  component: lazyRouteComponent(() => import("../views/settings/SettingsAudio")),
});

const SettingsUiRoute = createRoute({
  getParentRoute: () => SettingsRoute,
  path: "ui",
  component: lazyRouteComponent(() => import("../views/settings/SettingsUI")),
});

const SettingsAboutRoute = createRoute({
  getParentRoute: () => SettingsRoute,
  path: "about",
  component: lazyRouteComponent(() => import("../views/settings/SettingsAbout")),
});

export const routeTree = rootRoute.addChildren([
  LibraryRoute,
  PlaylistsRoute.addChildren([PlaylistsPlaylistIDRoute]),
  ArtistsRoute.addChildren([ArtistsPresetsCompilationsRoute, ArtistsPresetsUnnamedRoute, ArtistsArtistIDRoute]),
  TracksTrackIDRoute,
  SettingsRoute.addChildren([SettingsLibraryRoute, SettingsAudioRoute, SettingsUiRoute, SettingsAboutRoute]),
]);

export const routes = {
  LibraryRoute,
  PlaylistsRoute,
  PlaylistsPlaylistIDRoute,
  ArtistsRoute,
  ArtistsArtistIDRoute,
  ArtistsPresetsCompilationsRoute,
  ArtistsPresetsUnnamedRoute,
  TracksTrackIDRoute,
  SettingsRoute,
  SettingsLibraryRoute,
  SettingsAudioRoute,
  SettingsUiRoute,
  SettingsAboutRoute,
};

export function createPageRouter(options: { history?: RouterHistory; queryClient?: QueryClient } = {}) {
  return createRouter({
    routeTree,
    history: options.history ?? createHashHistory(),
    context: { queryClient: options.queryClient ?? pageQueryClient },
    scrollRestoration: false,
    defaultErrorComponent: PassErrorToRoot,
    defaultPreloadStaleTime: 0,
  });
}

export type PageRouter = ReturnType<typeof createPageRouter>;

declare module "@tanstack/react-router" {
  interface Register {
    router: PageRouter;
  }
}
