// Desktop notifications go to org.freedesktop.Notifications on the session bus.
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "shell/gtk/facility.hpp"
#include "support/fake_app.hpp"
#include "support/fake_dbus_service.hpp"

namespace {

using shell::Json;
using namespace sonavel::testing;

TEST(NotificationFacility, NotifySendsTitleAndBodyToTheDesktop) {
  PrivateSessionBus bus;
  FakeDBusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          [](const FakeDBusCall&) { return FakeDBusReply::with({std::uint32_t{7}}); });
  FakeApp app;
  app.context_ = sonavel::app::build_context(sonavel::app::asset_store());
  ASSERT_TRUE(app.add_plugin(shell::gtk::notification_facility()));

  auto shown = app.invoke("notification", "notify",
                          {{"options", {{"title", "Song"}, {"body", "Artist\nAlbum"}, {"silent", true}}}});
  ASSERT_TRUE(shown) << shown.error();
  // The page's Notification object calls the same command with its fields at the top level.
  ASSERT_TRUE(app.invoke("notification", "notify", {{"title", "Other"}}));

  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].member, "Notify");
  ASSERT_GE(calls[0].args.size(), 5u);
  EXPECT_EQ(calls[0].args[0], FakeDBusValue(std::string("Sonavel")));
  EXPECT_EQ(calls[0].args[3], FakeDBusValue(std::string("Song")));
  EXPECT_EQ(calls[0].args[4], FakeDBusValue(std::string("Artist\nAlbum")));
  EXPECT_EQ(calls[1].args[3], FakeDBusValue(std::string("Other")));

  EXPECT_FALSE(app.invoke("notification", "notify", {{"options", {{"body", "no title"}}}}));
  EXPECT_EQ(app.invoke("notification", "is_permission_granted"), Json(true));
  EXPECT_EQ(app.invoke("notification", "request_permission"), Json("granted"));
}

// Texts beyond 64 KiB are cut between characters before they reach D-Bus.
TEST(NotificationFacility, LongTextsAreCutBeforeTheyReachTheBus) {
  PrivateSessionBus bus;
  FakeDBusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          [](const FakeDBusCall&) { return FakeDBusReply::with({std::uint32_t{7}}); });
  FakeApp app;
  ASSERT_TRUE(app.add_plugin(shell::gtk::notification_facility()));
  std::string huge;
  while (huge.size() < 1'000'000) huge += "x\u266b";
  ASSERT_TRUE(app.invoke("notification", "notify", {{"options", {{"title", huge}, {"body", huge}}}}));
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  for (int i : {3, 4}) {
    const auto& text = std::get<std::string>(calls[0].args[i]);
    EXPECT_LE(text.size(), 64u * 1024);
    EXPECT_GT(text.size(), 64u * 1024 - 4);
    EXPECT_TRUE(huge.starts_with(text));
  }
}

TEST(NotificationFacility, AFailingServiceIsReported) {
  PrivateSessionBus bus;
  FakeDBusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          [](const FakeDBusCall&) { return FakeDBusReply::error("org.freedesktop.DBus.Error.Failed"); });
  FakeApp app;
  ASSERT_TRUE(app.add_plugin(shell::gtk::notification_facility()));
  auto shown = app.invoke("notification", "notify", {{"options", {{"title", "Song"}}}});
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().get<std::string>().starts_with("failed to show the notification: "));
}

}  // namespace
