// The page's start: catalogue and log console first, then the render.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nProvider } from "@lingui/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";
import { i18n, loadStartupCatalogue } from "./lib/i18n";
import { attachLogConsole } from "./lib/logger";
import { getInjectedConfig } from "./lib/native";
import { queryClient } from "./lib/queries";
import { errorMessage } from "./lib/notify";
import { createPageRouter } from "./routes/router";

export const router = createPageRouter();

function showFatal(error: unknown): void {
  const block = document.createElement("div");
  block.style.textAlign = "center";
  block.textContent = `x_x + ${error instanceof Error ? String(error) : errorMessage(error)}`;
  document.body.replaceChildren(block);
}

export async function boot(): Promise<void> {
  await Promise.allSettled([attachLogConsole(), loadStartupCatalogue(getInjectedConfig()?.language)]);
  try {
    const element = document.getElementById("wrap");
    if (!element) throw new Error("Failed to find root element");
    createRoot(element).render(
      <StrictMode>
        <QueryClientProvider client={queryClient}>
          <I18nProvider i18n={i18n}>
            <RouterProvider router={router} />
          </I18nProvider>
        </QueryClientProvider>
      </StrictMode>,
    );
  } catch (error) {
    showFatal(error);
  }
}
