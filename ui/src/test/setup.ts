import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

afterEach(() => {
  cleanup();
  delete window.__SONAVEL__;
  delete window.__QUORVEL_INITIAL_CONFIG;
  delete window.__QUORVEL_PLATFORM;
  delete window.__QUORVEL_INITIAL_QUEUE;
  document.documentElement.removeAttribute("style");
});
