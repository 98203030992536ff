import { afterEach, beforeEach, expect, it } from "vitest";
import { act, screen, waitFor } from "@testing-library/react";
import { loadCatalogue } from "../../lib/i18n";
import { player } from "../../lib/player";
import { resetInitForTests } from "../../lib/settings";
import type { Track } from "../../lib/types";
import { defaultConfig, installFakeConfig, installFakeNative } from "../../test/fakeNative";
import { renderPage } from "../../test/renderPage";

const track: Track = {
  id: "a", path: "/a.mp3", title: "A", album: "", album_artist: "", artists: [], genres: [], year: null, duration: 60,
  track_no: null, track_of: null, disk_no: null, disk_of: null, is_compilation: false,
};

beforeEach(() => {
  const fake = installFakeNative();
  installFakeConfig(fake);
  fake.handle("plugin:database|get_all_tracks", () => [track]);
  fake.handle("plugin:database|get_tracks", () => [track]);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "en" };
  resetInitForTests();
  player.stop();
});

afterEach(async () => {
  player.stop();
  await loadCatalogue("en");
});

// Labels computed while rendering (attributes, placeholders, tooltips) are
// redrawn by a language switch, not only the texts shown as content; the
// header's buttons and the main navigation are drawn by nobody else then.
it("every label of the page follows a language switch at once", async () => {
  await player.start([track], "a", { type: "library" });
  await renderPage("/library");
  const labels = () => ({
    nav: screen.getByRole("navigation").getAttribute("aria-label"),
    library: document.querySelector('nav a[href$="/library"]')?.getAttribute("aria-label"),
    search: screen.getByRole("textbox").getAttribute("placeholder"),
    main: screen.getByRole("main").getAttribute("aria-label"),
    shuffle: document.querySelector('button[aria-pressed][title="Shuffle"], button[aria-pressed][title="Aléatoire"]')?.getAttribute("title"),
    repeat: document.querySelector('button[title="Repeat"], button[title="Répéter"]')?.getAttribute("title"),
  });
  const english = { nav: "Main navigation", library: "Library", search: "search...", main: "Application main content",
    shuffle: "Shuffle", repeat: "Repeat" };
  const french = { nav: "Navigation principale", library: "Bibliothèque", search: "rechercher...",
    main: "Contenu principal de l'application", shuffle: "Aléatoire", repeat: "Répéter" };
  await waitFor(() => expect(labels()).toMatchObject(english));

  await act(() => loadCatalogue("fr"));
  expect(labels()).toMatchObject(french);
  await act(() => loadCatalogue("en"));
  expect(labels()).toMatchObject(english);
});
