/*
 * Offers the async "get_cover" command, which reads the string argument "path" and answers
 * track::get_cover's result, or null when that finds nothing.
 */
#include "plugins/cover.hpp"

#include "libs/track/cover.hpp"

namespace sonavel::plugins {

shell::Plugin cover_plugin() {
  shell::Plugin plugin;
  plugin.name = "cover";
  // Runs on a pool thread; the lookup's caches belong to that thread.
  plugin.commands["get_cover"] = {shell::CommandMode::Async, [](shell::Invocation& invocation) -> shell::InvokeResult {
                                    auto path = invocation.arg<std::string>("path");
                                    if (!path) return std::unexpected(path.error());
                                    auto cover = track::get_cover(*path);
                                    // An empty lookup result is an answer of null, not an error.
                                    return cover ? shell::Json(std::move(*cover)) : shell::Json(nullptr);
                                  }};
  return plugin;
}

}  // namespace sonavel::plugins
