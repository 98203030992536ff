// Each of our own plugins answers exactly the commands its permission manifest names.
#include <gtest/gtest.h>

#include <set>

#include "app/grants.hpp"
#include "plugins/app_menu.hpp"
#include "plugins/config.hpp"
#include "plugins/db.hpp"
#include "plugins/default_view.hpp"
#include "plugins/sleepblocker.hpp"
#if __has_include("plugins/cover.hpp")
#include "plugins/cover.hpp"
#define HAVE_COVER_PLUGIN 1
#endif
#include "support/temp_dir.hpp"

namespace {

// The cover plugin joins the list only when its header exists, so builds without it still check
// every other plugin against its manifest.
TEST(OwnManifests, EqualThePluginsCommands) {
  sonavel::testing::TempDir dir;
  // The config plugin needs a manager, and its file sits in a fresh temporary folder, so building
  // the plugin list writes nothing outside the test.
  auto manager = std::make_shared<sonavel::ConfigManager>(dir.path() / "config.toml", sonavel::Config{});
  std::vector<shell::Plugin> plugins{sonavel::plugins::app_menu_plugin(), sonavel::plugins::config_plugin(manager),
                                     sonavel::plugins::database_plugin(), sonavel::plugins::default_view_plugin(),
                                     sonavel::plugins::sleepblocker_plugin()};
#ifdef HAVE_COVER_PLUGIN
  plugins.push_back(sonavel::plugins::cover_plugin());
#endif
  const auto manifests = sonavel::app::own_manifests();
  for (const auto& plugin : plugins) {
    SCOPED_TRACE(plugin.name);
    // ASSERT returns from the whole test, so a plugin without a manifest stops the check before
    // manifests.at could throw for it.
    ASSERT_TRUE(manifests.contains(plugin.name));
    std::set<std::string> answered, allowed, denied;
    for (const auto& [command, _] : plugin.commands) answered.insert(command);
    for (const auto& [id, permission] : manifests.at(plugin.name).permissions) {
      allowed.insert(permission.allowed.begin(), permission.allowed.end());
      denied.insert(permission.denied.begin(), permission.denied.end());
      if (!permission.allowed.empty()) {
        // A permission's id must be built from "allow" or "deny" and the first command it lists.
        EXPECT_EQ(id, sonavel::app::permission_identifier("allow", permission.allowed[0]));
      }
      if (!permission.denied.empty()) {
        EXPECT_EQ(id, sonavel::app::permission_identifier("deny", permission.denied[0]));
      }
    }
    EXPECT_EQ(answered, allowed);
    EXPECT_EQ(answered, denied);
  }
}

}  // namespace
