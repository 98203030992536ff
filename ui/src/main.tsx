import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nProvider } from "@lingui/react";
import { i18n, loadStartupCatalogue, translate } from "./lib/i18n";
import { getInjectedConfig } from "./lib/native";

await loadStartupCatalogue(getInjectedConfig()?.language);
const root = document.getElementById("wrap");
if (!root) throw new Error("Failed to find root element");
createRoot(root).render(
  <StrictMode>
    <I18nProvider i18n={i18n}>
      <main>{translate("exYcTF")}</main>
    </I18nProvider>
  </StrictMode>,
);
