import { render } from "@testing-library/react";
import { I18nProvider } from "@lingui/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { RouterProvider, createMemoryHistory } from "@tanstack/react-router";
import { i18n, loadCatalogue } from "../lib/i18n";
import { createPageRouter } from "../routes/router";

/** Renders the whole page at `path` with its own query cache and router. */
export async function renderPage(path: string) {
  await loadCatalogue("en");
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const router = createPageRouter({ history: createMemoryHistory({ initialEntries: [path] }), queryClient });
  const view = render(
    <QueryClientProvider client={queryClient}>
      <I18nProvider i18n={i18n}>
        <RouterProvider router={router} />
      </I18nProvider>
    </QueryClientProvider>,
  );
  await router.load();
  return { router, queryClient, ...view };
}
