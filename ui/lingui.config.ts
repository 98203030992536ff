import { defineConfig } from "@lingui/cli";
import { formatter } from "@lingui/format-po";

// The catalogues are written by hand: each msgid is the message's fixed id,
// never a hash of its English text, and a missing message shows its id.
export default defineConfig({
  sourceLocale: "en",
  locales: ["en", "es", "fr", "ja", "ru", "zh-CN", "zh-TW"],
  fallbackLocales: false,
  catalogs: [{ path: "<rootDir>/translations/{locale}", include: ["src"] }],
  format: formatter({ explicitIdAsDefault: true, lineNumbers: false }),
});
