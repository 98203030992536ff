/*
 * Sends window "main" to the configured start view after it loads, and lets the page change that
 * view. The setup hook stores the App pointer that the page-load hook reads, so loads before setup
 * are ignored. open_default_view reads default_view from the ConfigManager and navigates to the
 * same URL with the route as its fragment. The "set" command stores a new default_view and saves
 * the configuration.
 */
#include "plugins/default_view.hpp"

#include <cstdio>
#include <cstdlib>

#include "libs/config.hpp"
#include "libs/error.hpp"
#include "plugins/config.hpp"
#include "shell/log.hpp"

namespace sonavel::plugins {

namespace {

constexpr std::string_view kLogTarget = "sonavel::plugins::default_view";

// Maps each start view to its route; a value outside the three cases falls back to "/library".
std::string_view route_of(DefaultView view) {
  switch (view) {
    case DefaultView::Library: return "/library";
    case DefaultView::Artists: return "/artists";
    case DefaultView::Playlists: return "/playlists";
  }
  return "/library";
}

// Page-load hook: a finished load of window "main" without a fragment goes on to the
// same document with the start view's route as its fragment.
void open_default_view(shell::App& app, shell::Window& window, shell::PageLoadEvent event, const std::string& url) {
  if (window.label() != "main" || event != shell::PageLoadEvent::Finished) return;
  // Skipping URLs that already have a fragment ends the chain: the navigation below loads
  // "url#route", whose Finished event returns here.
  if (url.find('#') != std::string::npos) return;
  auto manager = app.try_state<ConfigManager>();
  // Without a configuration the process writes to stderr and aborts instead of loading a page with
  // no view.
  if (!manager) {
    std::fputs("Something went wrong when trying to open the default view: the configuration is not loaded\n", stderr);
    std::abort();
  }
  const std::string_view route = route_of(manager->read_config().default_view);
  shell::log::info(kLogTarget, "Navigating to '{}'", route);
  shell::Window* main = app.window("main");
  // If no window is labelled "main", the window that raised the event is used.
  if (!main) main = &window;
  main->navigate(url + "#" + std::string(route));
}

shell::InvokeResult set_default_view(shell::Invocation& invocation) {
  auto manager = invocation.state<ConfigManager>("configManager");
  if (!manager) return std::unexpected(manager.error());
  auto arg = raw_arg(invocation, "defaultView");
  if (!arg) return std::unexpected(arg.error());
  DefaultView view;
  try {
    // get<DefaultView> throws for a value it cannot convert, and the exception's message becomes
    // the refusal reason.
    view = (*arg)->get<DefaultView>();
  } catch (const std::exception& e) {
    return std::unexpected(invalid_arg(invocation, "defaultView", e.what()));
  }
  shell::log::info(kLogTarget, "Default view set to '{}'", to_string(view));
  (*manager)->update([view](Config& c) { c.default_view = view; });
  if (auto saved = (*manager)->save_config(); !saved) return std::unexpected(to_invoke_error(saved.error()));
  return nullptr;
}

}  // namespace

shell::Plugin default_view_plugin() {
  // The page-load hook needs the application; the setup hook hands it over.
  auto app = std::make_shared<shell::App*>(nullptr);
  shell::Plugin plugin;
  plugin.name = "default-view";
  plugin.setup = [app](shell::App& a) -> std::expected<void, std::string> {
    *app = &a;
    return {};
  };
  plugin.on_page_load = [app](shell::Window& window, shell::PageLoadEvent event, const std::string& url) {
    if (*app) open_default_view(**app, window, event, url);
  };
  plugin.commands.emplace("set", shell::Command{shell::CommandMode::Sync, set_default_view});
  return plugin;
}

}  // namespace sonavel::plugins
