import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { defaultConfig } from "./fakeNative";

// The shell injects the configuration before any page script runs; modules
// that capture it at load (the configuration query) see this record.
window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "ru" };

// jsdom cannot play media: the page's one audio element gets a stand-in.
// (Imported after the configuration is injected: the player reads it when made.)
const { player } = await import("../lib/player");
const { installFakeAudio } = await import("../lib/player.fake");
installFakeAudio(player.audio);

// jsdom has no scrolling; the router resets the scroll position on navigation.
window.scrollTo = () => {};

afterEach(() => {
  cleanup();
  delete window.__SONAVEL__;
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "ru" };
  delete window.__QUORVEL_PLATFORM;
  delete window.__QUORVEL_INITIAL_QUEUE;
  document.documentElement.removeAttribute("style");
});
