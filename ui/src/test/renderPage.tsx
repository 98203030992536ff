import { render } from "@testing-library/react";
import { I18nProvider } from "@lingui/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { RouterProvider, createMemoryHistory, type AnyRouter } from "@tanstack/react-router";
import { i18n, loadCatalogue } from "../lib/i18n";
import { createPageRouter } from "../routes/router";

/** Renders the whole page at `path` with its own query cache and router. */
export async function renderPage(path: string) {
  await loadCatalogue("en");
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const router = createPageRouter({ history: createMemoryHistory({ initialEntries: [path] }), queryClient });
  const view = renderRouter(router, queryClient);
  await router.load();
  return { router, queryClient, ...view };
}

/** Renders `router` inside the page's providers (query cache, catalogues). */
export function renderRouter(router: AnyRouter, queryClient: QueryClient) {
  return render(
    <QueryClientProvider client={queryClient}>
      <I18nProvider i18n={i18n}>
        <RouterProvider router={router} />
      </I18nProvider>
    </QueryClientProvider>,
  );
}
