export interface Language {
  label: string;
  englishLabel: string | null;
  code: string;
  contributors: string[];
}

export const english: Language = { label: "English", englishLabel: null, code: "en", contributors: [] };

/** Every language but English, sorted by code. */
export const languages: Language[] = [
  { label: "Español", englishLabel: "Spanish", code: "es", contributors: [] },
  { label: "Français", englishLabel: "French", code: "fr", contributors: [] },
  { label: "日本語", englishLabel: "Japanese", code: "ja", contributors: [] },
  { label: "Русский", englishLabel: "Russian", code: "ru", contributors: [] },
  { label: "简体中文", englishLabel: "Simplified Chinese", code: "zh-CN", contributors: [] },
  { label: "繁體中文", englishLabel: "Traditional Chinese", code: "zh-TW", contributors: [] },
  // Language codes are ASCII: their code-unit order, with no collator built while the page loads.
].sort((a, b) => (a.code < b.code ? -1 : a.code > b.code ? 1 : 0));

/** English first, then the others. */
export const allLanguages: Language[] = [english, ...languages];

export const FALLBACK_LANGUAGE = english.code;
