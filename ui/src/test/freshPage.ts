// The state a page test starts from: a new fake transport with an in-memory
// configuration in English, the one-time start-up undone, no queue, an empty
// library store.
import { player } from "../lib/player";
import { resetInitForTests } from "../lib/settings";
import { initialLibraryState, useLibraryStore } from "../stores/library";
import { defaultConfig, installFakeConfig, installFakeNative, type FakeNative } from "./fakeNative";

export function freshPage(): FakeNative {
  const fake = installFakeNative();
  installFakeConfig(fake);
  window.__QUORVEL_INITIAL_CONFIG = { ...defaultConfig, language: "en" };
  resetInitForTests();
  player.stop();
  useLibraryStore.setState({ ...initialLibraryState });
  return fake;
}
