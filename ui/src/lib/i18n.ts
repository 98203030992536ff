// The catalogue service: loads one catalogue per language on demand and
// formats messages by their fixed ids.
import { useCallback } from "react";
import { setupI18n } from "@lingui/core";
import { useLingui } from "@lingui/react";
import { catalogueModules } from "../catalogues";
import { FALLBACK_LANGUAGE } from "./languages";
import { logger } from "./logger";
import { errorMessage } from "./notify";

export const i18n = setupI18n();

export type MessageValues = Record<string, string | number | null | undefined>;

/** Loads the catalogue of `code` and makes it the active language. */
export async function loadCatalogue(code: string): Promise<void> {
  const load = catalogueModules[`../translations/${code}.po`];
  if (!load) throw new Error(`No catalogue for language "${code}"`);
  const { messages } = await load();
  i18n.load(code, messages);
  i18n.activate(code);
}

/**
 * Loads the start-up language. A language without a catalogue (or a broken
 * one) would leave the page without an active language, and so blank and
 * its window hidden: fall back to English and log why.
 */
export async function loadStartupCatalogue(code: string | undefined): Promise<void> {
  try {
    if (code === undefined) throw new Error("No language configured");
    await loadCatalogue(code);
  } catch (error) {
    logger.warn(`Could not load language "${String(code)}", falling back to "${FALLBACK_LANGUAGE}": ${errorMessage(error)}`);
    await loadCatalogue(FALLBACK_LANGUAGE);
  }
}

// First-strong isolate and pop directional isolate: the plain-text form of <bdi>.
const FSI = "\u2068";
const PDI = "\u2069";

/**
 * A name put into a message (a title, an artist, a playlist's name) is
 * isolated from the words around it, so a right-to-left name reads whole and
 * keeps its place in a left-to-right sentence, and the other way round. For
 * texts that cannot hold a <bdi>: toasts, native menus, a message's argument.
 */
export function isolate(name: string): string {
  return FSI + name + PDI;
}

/** The text of a message in the active language, its arguments filled in. */
export function translate(id: string, values?: MessageValues): string {
  if (!i18n.locale) return id;
  return i18n._(id, values as Record<string, unknown> | undefined);
}

/**
 * `translate` for texts computed while rendering (labels, tooltips,
 * placeholders): the calling component is drawn again whenever the language
 * changes, and the returned function changes with it, so memoised values that
 * depend on it follow too.
 */
export function useTranslate(): typeof translate {
  const { _ } = useLingui();
  return useCallback((id: string, values?: MessageValues) => translate(id, values), [_]);
}
