/*
 * Tests the main window's command grant: which plugin commands the page may invoke, from which
 * origin and window, and the exact refusal text for the rest. Each test builds the application
 * context from the embedded asset store and asks shell::check_permission, or a Bridge, about
 * request keys of the form "plugin:name|command". Further tests check the manifests of the
 * application's own plugins, the opener's URL scope and the application's identity values.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/context.hpp"
#include "app/grants.hpp"
#include "shell/bridge.hpp"
#include "support/fake_app.hpp"

namespace {

using sonavel::app::build_context;
using sonavel::app::asset_store;

const std::string kOrigin = "app://localhost";

// Splits a key such as "plugin:database|get_track" after the seven characters of "plugin:", giving
// plugin "database" and command "get_track"; the window and origin default to the main window on
// the application's own origin.
shell::InvokeRequest request_for(const std::string& key, std::string window = "main", std::string origin = kOrigin) {
  auto bar = key.find('|');
  return {key.substr(7, bar - 7), key.substr(bar + 1), shell::Json::object(), std::move(window), std::move(origin)};
}

// The refusal is the only error text the page sees, and several tests compare it word for word.
std::string refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

TEST(MainWindowGrant, AllowsExactlyTheGrantedKeysFromTheOwnOriginAndWindow) {
  const auto ctx = build_context(asset_store());
  const auto keys = sonavel::app::main_window_allowed_keys();
  // The count and the sorted order are pinned, so any change to the grant has to update this test.
  ASSERT_EQ(keys.size(), 129u);
  EXPECT_TRUE(std::ranges::is_sorted(keys));

  std::size_t own = 0;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // nullopt means allowed. Every granted key must also be refused from another window, from a
    // foreign origin and from a local development origin.
    EXPECT_EQ(shell::check_permission(ctx.grants, kOrigin, request_for(key)), std::nullopt);
    // Other windows and other origins get nothing.
    EXPECT_EQ(shell::check_permission(ctx.grants, kOrigin, request_for(key, "other")), refusal(key));
    EXPECT_EQ(shell::check_permission(ctx.grants, kOrigin, request_for(key, "main", "https://example.com")),
              refusal(key));
    EXPECT_EQ(shell::check_permission(ctx.grants, kOrigin, request_for(key, "main", "http://localhost:1420")),
              refusal(key));
    if (sonavel::app::own_plugin_commands().contains(request_for(key).plugin)) ++own;
  }
  // 27 of the 129 keys belong to the application's own plugins; the other 102 are shell
  // facilities, a split that facilities_test relies on.
  EXPECT_EQ(own, 27u);
}

TEST(MainWindowGrant, RefusesDeniedUnknownAndUngrantedKeysWithTheAclText) {
  const auto ctx = build_context(asset_store());
  for (std::string key : {
           "plugin:webview|print",              // denied outright
           "plugin:database|get_track",         // in the manifest, not granted
           "plugin:config|get-storage-dir",     // dash spelling of a granted command
           "plugin:database|drop_everything",   // no such command
           "plugin:nosuchplugin|x",             // no such plugin
           "plugin:dialog|save",                // facility command outside the grant
           "plugin:dialog|ask",
           "plugin:process|exit",
           "plugin:window|close",
           "plugin:window|minimize",
           "plugin:window|maximize",
           "plugin:window|set_size",
           "plugin:window|set_title",
           "plugin:image|new",
           "plugin:tray|new",
           "plugin:window-state|save_window_state",
           "plugin:app|default_window_icon",
       }) {
    SCOPED_TRACE(key);
    // Every kind of miss gets the same refusal, so the text reveals nothing about why a key was
    // not granted.
    EXPECT_EQ(shell::check_permission(ctx.grants, kOrigin, request_for(key)), refusal(key));
  }
}

TEST(MainWindowGrant, RefusalNeverReachesThePlugin) {
  sonavel::testing::FakeApp app;
  app.context_ = build_context(asset_store());
  bool ran = false;
  shell::Plugin database;
  database.name = "database";
  // The handler only sets a flag, so the test can tell whether the command ran at all.
  database.commands["get_track"] = {shell::CommandMode::Sync, [&](shell::Invocation&) {
                                      ran = true;
                                      return shell::InvokeResult(nullptr);
                                    }};
  ASSERT_TRUE(app.add_plugin(std::move(database)));
  // The bridge is given the grants and origin, so the permission check happens before the command
  // is dispatched.
  shell::Bridge bridge(app, app.plugins_, &app.context_.grants, app.context_.origin());
  auto result = bridge.invoke_and_wait(request_for("plugin:database|get_track"));
  // The refusal comes back as the JSON string error, and the flag shows the handler never ran.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), shell::Json(refusal("plugin:database|get_track")));
  EXPECT_FALSE(ran);
}

TEST(OwnManifests, HoldAnAllowAndADenyPermissionPerCommand) {
  const auto manifests = sonavel::app::own_manifests();
  ASSERT_EQ(manifests.size(), 6u);
  std::size_t permissions = 0;
  for (const auto& [plugin, manifest] : manifests) permissions += manifest.permissions.size();
  // 56 permissions across six manifests, one allow and one deny for each command.
  EXPECT_EQ(permissions, 56u);

  const auto& dv = manifests.at("default-view").permissions;
  ASSERT_EQ(dv.size(), 2u);
  // Each permission names a single command, with the same command in the allow list of allow-set
  // and the deny list of deny-set.
  EXPECT_EQ(dv.at("allow-set").allowed, std::vector<std::string>{"set"});
  EXPECT_EQ(dv.at("deny-set").denied, std::vector<std::string>{"set"});

  // Dashes in identifiers, underscores in the command lists.
  const auto& show_window = manifests.at("app-menu").permissions.at("allow-show-window");
  EXPECT_EQ(show_window.allowed, std::vector<std::string>{"show_window"});
  EXPECT_TRUE(show_window.denied.empty());
  EXPECT_EQ(manifests.at("config").permissions.at("allow-get-storage-dir").allowed,
            std::vector<std::string>{"get_storage_dir"});
  EXPECT_TRUE(manifests.at("database").permissions.contains("deny-get-track"));
}

TEST(OpenerScope, AllowsMailTelephoneAndWebAddressesOnly) {
  EXPECT_EQ(sonavel::app::opener_url_scope(),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(Identity, VersionAndScopes) {
  const auto ctx = build_context(asset_store());
  EXPECT_EQ(ctx.identity.product_name, "Sonavel");
  EXPECT_EQ(ctx.identity.version, "1.0.0");
  EXPECT_EQ(ctx.asset_protocol_scope, std::vector<std::string>{"**/*"});
  // The first eight bytes must be the PNG file signature.
  EXPECT_EQ(ctx.window_icon_png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
