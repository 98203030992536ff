// The sleep blocker against fake desktop services on a private session bus.
#include "plugins/sleepblocker.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "libs/config.hpp"
#include "support/fake_app.hpp"
#include "support/fake_dbus_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using testing::FakeDBusCall;
using testing::FakeDBusReply;
using testing::FakeDBusService;
using testing::FakeDBusValue;
using testing::PrivateSessionBus;

constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";

// A fake inhibiting service: hands out cookies 100, 101, ... unless told otherwise.
struct FakeInhibitService {
  // In Cookies mode Inhibit gets counting cookies. Refuse answers with an AccessDenied error,
  // WrongType with a string, and NoValue with an empty reply. Any other method gets an empty
  // success reply.
  enum class Mode { Cookies, Refuse, WrongType, NoValue };

  // Constructing one makes the name answer on the private bus. Destroying it takes the name away,
  // which the release-failure test relies on.
  FakeInhibitService(const char* name, const char* path, Mode mode = Mode::Cookies)
      : service(name, path, [this, mode](const FakeDBusCall& call) -> FakeDBusReply {
          if (call.member != "Inhibit") return FakeDBusReply::with({});
          switch (mode) {
            case Mode::Refuse: return FakeDBusReply::error("org.freedesktop.DBus.Error.AccessDenied");
            case Mode::WrongType: return FakeDBusReply::with({std::string("not a cookie")});
            case Mode::NoValue: return FakeDBusReply::with({});
            case Mode::Cookies: break;
          }
          return FakeDBusReply::with({next_cookie++});
        }) {}

  // Declared before service, so it is initialized before any call can reach the handler. Each
  // successful Inhibit returns the current value and then increments it, so a second call gets
  // 101.
  std::uint32_t next_cookie = 100;
  FakeDBusService service;
};

std::unique_ptr<FakeInhibitService> gnome(FakeInhibitService::Mode mode = FakeInhibitService::Mode::Cookies) {
  return std::make_unique<FakeInhibitService>("org.gnome.SessionManager", "/org/gnome/SessionManager", mode);
}
std::unique_ptr<FakeInhibitService> power(FakeInhibitService::Mode mode = FakeInhibitService::Mode::Cookies) {
  return std::make_unique<FakeInhibitService>("org.freedesktop.PowerManagement",
                                              "/org/freedesktop/PowerManagement/Inhibit", mode);
}

// The exact argument lists each Inhibit call must carry. They are compared value by value,
// including their integer types.
const std::vector<FakeDBusValue> kGnomeInhibitArgs{std::string("org.powersaveblocker.app"), std::uint32_t{0},
                                                   std::string("Power Save Blocker"), std::uint32_t{4}};
const std::vector<FakeDBusValue> kPowerInhibitArgs{std::string("org.powersaveblocker.app"),
                                                   std::string("Power Save Blocker")};

class SleepInhibitorTest : public ::testing::Test {
 protected:
  // Records a test failure if no connection is made, but still returns a default SleepInhibitor so
  // the test can reach its own checks.
  SleepInhibitor connect() {
    auto inhibitor = SleepInhibitor::connect();
    EXPECT_TRUE(inhibitor.has_value());
    return inhibitor ? std::move(*inhibitor) : SleepInhibitor();
  }
  // The fixture's private session bus, on which the fake services below register their names.
  PrivateSessionBus bus;
};

TEST_F(SleepInhibitorTest, GnomeIsAskedFirstAndReleasedWithItsCookie) {
  auto session = gnome();
  auto pm = power();
  auto inhibitor = connect();

  ASSERT_TRUE(inhibitor.inhibit().has_value());
  EXPECT_EQ(inhibitor.held(), (std::vector<Inhibition>{{100, InhibitService::GnomeSessionManager}}));
  ASSERT_TRUE(inhibitor.release_all().has_value());
  EXPECT_TRUE(inhibitor.held().empty());

  // GNOME gets two calls: Inhibit, then Uninhibit with the cookie it handed out. Power management
  // is never asked, because GNOME succeeded.
  const auto calls = session->service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].interface, "org.gnome.SessionManager");
  EXPECT_EQ(calls[0].member, "Inhibit");
  EXPECT_EQ(calls[0].args, kGnomeInhibitArgs);
  EXPECT_EQ(calls[1].member, "Uninhibit");
  EXPECT_EQ(calls[1].args, std::vector<FakeDBusValue>{std::uint32_t{100}});
  EXPECT_TRUE(pm->service.calls().empty());
}

TEST_F(SleepInhibitorTest, PowerManagementServesWhenGnomeIsMissingOrRefuses) {
  // A missing GNOME service and one that refuses both fall through to power management. Its
  // interface name and release method spelling, UnInhibit, differ from GNOME's.
  for (bool gnome_present : {false, true}) {
    SCOPED_TRACE(gnome_present ? "GNOME refuses" : "GNOME missing");
    auto session = gnome_present ? gnome(FakeInhibitService::Mode::Refuse) : nullptr;
    auto pm = power();
    auto inhibitor = connect();

    ASSERT_TRUE(inhibitor.inhibit().has_value());
    EXPECT_EQ(inhibitor.held(), (std::vector<Inhibition>{{100, InhibitService::PowerManagement}}));
    ASSERT_TRUE(inhibitor.release_all().has_value());

    const auto calls = pm->service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].interface, "org.freedesktop.PowerManagement.Inhibit");
    EXPECT_EQ(calls[0].args, kPowerInhibitArgs);
    EXPECT_EQ(calls[1].member, "UnInhibit");
    EXPECT_EQ(calls[1].args, std::vector<FakeDBusValue>{std::uint32_t{100}});
    // When GNOME is present, it was asked only to Inhibit and never to release.
    if (session) {
      EXPECT_EQ(session->service.members(), std::vector<std::string>{"Inhibit"});
    }
  }
}

TEST_F(SleepInhibitorTest, FailuresNameTheirKindAndHoldNothing) {
  using Mode = FakeInhibitService::Mode;
  struct Case {
    const char* name;
    std::optional<Mode> gnome_mode, power_mode;
    const char* display;
  };
  // Every case makes inhibit fail. A missing or refusing service gives General D-Bus Error, while
  // a power management reply with a wrong or empty value gives Invalid response. The last case
  // shows that the reported error is power management's.
  const Case cases[] = {
      {"both missing", std::nullopt, std::nullopt, "General D-Bus Error"},
      {"both refuse", Mode::Refuse, Mode::Refuse, "General D-Bus Error"},
      {"reply holds a string", std::nullopt, Mode::WrongType, "Invalid response from D-Bus"},
      {"reply holds nothing", std::nullopt, Mode::NoValue, "Invalid response from D-Bus"},
      // The error reported is the power management one, not GNOME's.
      {"GNOME answers badly, power management missing", Mode::WrongType, std::nullopt, "General D-Bus Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = c.gnome_mode ? gnome(*c.gnome_mode) : nullptr;
    auto pm = c.power_mode ? power(*c.power_mode) : nullptr;
    auto inhibitor = connect();
    auto result = inhibitor.inhibit();
    ASSERT_FALSE(result.has_value());
    // All these failures share the NoSleep kind and leave nothing held.
    EXPECT_EQ(result.error().kind(), AppError::Kind::NoSleep);
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_TRUE(inhibitor.held().empty());
  }
}

TEST_F(SleepInhibitorTest, InhibitingTwiceReleasesTheFirstCookie) {
  auto session = gnome();
  auto inhibitor = connect();
  // The second inhibit first releases cookie 100 and then takes 101, so one inhibition is held.
  // The calls are Inhibit, Uninhibit, Inhibit.
  ASSERT_TRUE(inhibitor.inhibit().has_value());
  ASSERT_TRUE(inhibitor.inhibit().has_value());
  EXPECT_EQ(inhibitor.held(), (std::vector<Inhibition>{{101, InhibitService::GnomeSessionManager}}));
  const auto calls = session->service.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].member, "Uninhibit");
  EXPECT_EQ(calls[1].args, std::vector<FakeDBusValue>{std::uint32_t{100}});
  EXPECT_EQ(calls[2].member, "Inhibit");
}

TEST_F(SleepInhibitorTest, AFailedReleaseKeepsTheInhibitionHeld) {
  auto session = std::make_unique<FakeInhibitService>("org.gnome.SessionManager", "/org/gnome/SessionManager");
  auto inhibitor = connect();
  ASSERT_TRUE(inhibitor.inhibit().has_value());
  session.reset();  // the session manager goes away
  auto released = inhibitor.release_all();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().display(), "General D-Bus Error");
  // The failed release keeps cookie 100 in held, so a later release can try it again.
  EXPECT_EQ(inhibitor.held(), (std::vector<Inhibition>{{100, InhibitService::GnomeSessionManager}}));
  // Inhibiting anew must first release, so it fails too and keeps what is held.
  EXPECT_FALSE(inhibitor.inhibit().has_value());
  EXPECT_EQ(inhibitor.held().size(), 1u);
}

TEST(SleepInhibitorNoBus, ConnectingWithoutABusFailsCleanly) {
  // With the bus unreachable, connect fails with General D-Bus Error.
  PrivateSessionBus bus(/*unreachable=*/true);
  auto inhibitor = SleepInhibitor::connect();
  ASSERT_FALSE(inhibitor.has_value());
  EXPECT_EQ(inhibitor.error().display(), "General D-Bus Error");

  // A default-constructed inhibitor has no connection. inhibit fails the same way, while
  // release_all succeeds because nothing is held.
  SleepInhibitor unconnected;
  auto result = unconnected.inhibit();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "General D-Bus Error");
  EXPECT_TRUE(unconnected.release_all().has_value());  // nothing held: nothing to do
}

// The plugin as the shell runs it: config registered first, then the sleep blocker.
class SleepBlockerPluginTest : public ::testing::Test {
 protected:
  // The manager is managed before the plugin is added so that setup can read the switch. With the
  // switch on, setup inhibits straight away.
  void start(bool sleepblocker_on) {
    Config config;
    config.sleepblocker = sleepblocker_on;
    manager = std::make_shared<ConfigManager>(dir / "config.toml", config);
    app = std::make_unique<testing::FakeApp>();
    app->manage(manager);
    ASSERT_TRUE(app->add_plugin(plugins::sleepblocker_plugin()).has_value());
  }
  std::string stored_file() const { return testing::read_file(dir / "config.toml"); }
  // Reads the inhibitor from the NoSleepInstance state the plugin registered. start() must have
  // run first, since app is null until then.
  const std::vector<Inhibition>& held() const { return app->try_state<NoSleepInstance>()->inhibitor.held(); }

  PrivateSessionBus bus;
  testing::TempDir dir;
  testing::LogCapture log;
  std::shared_ptr<ConfigManager> manager;
  std::unique_ptr<testing::FakeApp> app;  // destroyed before the bus: it owns the connection
};

TEST_F(SleepBlockerPluginTest, StartWithTheSwitchOnInhibitsDuringSetup) {
  auto session = gnome();
  start(true);
  // With the switch on, setup sends one Inhibit, holds one cookie and logs once.
  EXPECT_EQ(session->service.members(), std::vector<std::string>{"Inhibit"});
  EXPECT_EQ(held().size(), 1u);
  EXPECT_EQ(log.messages("sonavel::plugins::sleepblocker"), std::vector<std::string>{"Sleepblocker enabled"});
}

TEST_F(SleepBlockerPluginTest, StartWithTheSwitchOffCallsNothing) {
  auto session = gnome();
  start(false);
  EXPECT_TRUE(session->service.calls().empty());
  EXPECT_TRUE(held().empty());
}

TEST_F(SleepBlockerPluginTest, EnableAndDisableStoreTheSwitchAndInhibitAndRelease) {
  auto session = gnome();
  start(false);

  // Each command answers null on success and saves the switch into the TOML file.
  EXPECT_EQ(app->invoke("sleepblocker", "enable"), shell::InvokeResult(nullptr));
  EXPECT_TRUE(manager->read_config().sleepblocker);
  EXPECT_NE(stored_file().find("sleepblocker = true"), std::string::npos);

  EXPECT_EQ(app->invoke("sleepblocker", "disable"), shell::InvokeResult(nullptr));
  EXPECT_FALSE(manager->read_config().sleepblocker);
  EXPECT_NE(stored_file().find("sleepblocker = false"), std::string::npos);
  EXPECT_TRUE(held().empty());

  // Disabling again holds nothing to release: no D-Bus call, still answered and logged.
  EXPECT_EQ(app->invoke("sleepblocker", "disable"), shell::InvokeResult(nullptr));
  // Across enable, disable and disable, only two D-Bus calls are made. The last step releases
  // nothing but still logs.
  EXPECT_EQ(session->service.members(), (std::vector<std::string>{"Inhibit", "Uninhibit"}));
  EXPECT_EQ(log.messages("sonavel::plugins::sleepblocker"),
            (std::vector<std::string>{"Sleepblocker enabled", "Sleepblocker disabled", "Sleepblocker disabled"}));
}

TEST_F(SleepBlockerPluginTest, EnableWithNoServiceFailsButKeepsTheSwitchOn) {
  start(false);
  // With no inhibit service on the bus, enable fails and the page gets only the display text, yet
  // true is still stored and saved.
  EXPECT_EQ(app->invoke("sleepblocker", "enable"), shell::InvokeResult(std::unexpected(shell::Json("General D-Bus Error"))));
  EXPECT_TRUE(manager->read_config().sleepblocker);
  EXPECT_NE(stored_file().find("sleepblocker = true"), std::string::npos);
  EXPECT_TRUE(held().empty());
  // "Sleepblocker enabled" is not logged; the failure is, with what lies beneath it.
  const auto lines = log.messages("sonavel::plugins::sleepblocker");
  ASSERT_EQ(lines.size(), 1u);
  // The log line adds detail after the display text: each service tried with its D-Bus error name,
  // joined by "; ".
  EXPECT_TRUE(lines[0].starts_with("Sleepblocker could not be enabled: General D-Bus Error: no inhibit service on the "
                                   "session bus (org.gnome.SessionManager: org.freedesktop.DBus.Error.ServiceUnknown: "))
      << lines[0];
  EXPECT_NE(lines[0].find("; org.freedesktop.PowerManagement: org.freedesktop.DBus.Error.ServiceUnknown: "),
            std::string::npos)
      << lines[0];
}

// The page keeps its one text; the log line names the D-Bus error of each service.
TEST_F(SleepBlockerPluginTest, ARefusalIsLoggedWithTheDBusErrors) {
  auto session = gnome(FakeInhibitService::Mode::Refuse);
  auto pm = power(FakeInhibitService::Mode::WrongType);
  start(false);
  EXPECT_EQ(app->invoke("sleepblocker", "enable"),
            shell::InvokeResult(std::unexpected(shell::Json("Invalid response from D-Bus"))));
  const auto lines = log.messages("sonavel::plugins::sleepblocker");
  ASSERT_EQ(lines.size(), 1u);
  // Services that answered, even badly, are not reported as missing. The display text is Invalid
  // response, from power management's string reply.
  EXPECT_EQ(lines[0].find("no inhibit service"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("Sleepblocker could not be enabled: Invalid response from D-Bus: "
                                   "org.gnome.SessionManager: org.freedesktop.DBus.Error.AccessDenied"))
      << lines[0];
  EXPECT_NE(lines[0].find("org.freedesktop.PowerManagement: reply signature 's'"), std::string::npos) << lines[0];
}

TEST_F(SleepBlockerPluginTest, AFailingStartUpEnableDoesNotStopTheProgram) {
  // Setup's inhibit fails, but add_plugin inside start still succeeds and the stored switch stays
  // on.
  start(true);  // no desktop service at all
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(manager->read_config().sleepblocker);
}

TEST(SleepBlockerPluginNoBus, StartsWithoutASessionBusAndAnswersEnableWithAnError) {
  PrivateSessionBus bus(/*unreachable=*/true);
  testing::TempDir dir;
  Config config;
  config.sleepblocker = true;
  auto manager = std::make_shared<ConfigManager>(dir / "config.toml", config);
  testing::FakeApp app;
  app.manage(manager);
  testing::LogCapture log;
  ASSERT_TRUE(app.add_plugin(plugins::sleepblocker_plugin()).has_value());
  EXPECT_EQ(app.invoke("sleepblocker", "enable"), shell::InvokeResult(std::unexpected(shell::Json("General D-Bus Error"))));
  // disable succeeds even without a bus, since nothing is held.
  EXPECT_EQ(app.invoke("sleepblocker", "disable"), shell::InvokeResult(nullptr));
  // Both the start-up enable and the command say that there is no bus, and why.
  std::vector<std::string> failures;
  for (const auto& line : log.messages("sonavel::plugins::sleepblocker")) {
    if (line.starts_with("Sleepblocker could not be enabled: ")) failures.push_back(line);
  }
  // Two failure lines are expected: one from the start-up enable in setup and one from the enable
  // command.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& line : failures) {
    EXPECT_TRUE(line.starts_with("Sleepblocker could not be enabled: General D-Bus Error: no session bus: org.freedesktop.DBus.Error."))
        << line;
  }
}

TEST(SleepBlockerPluginNoState, CommandsNameTheMissingState) {
  testing::FakeApp app;
  shell::Plugin plugin = plugins::sleepblocker_plugin();
  // With setup cleared and no manager managed, the commands are still registered, and enable fails
  // naming the configManager state in the shell's standard text.
  plugin.setup = nullptr;
  ASSERT_TRUE(app.add_plugin(std::move(plugin)).has_value());
  auto answer = app.invoke("sleepblocker", "enable");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), shell::Json(shell::unmanaged_state_text("configManager", "enable")));
}

}  // namespace
}  // namespace sonavel
