#pragma once
// Plugin "sleepblocker": while the user wants it, asks the desktop over the D-Bus
// session bus not to suspend the computer. GNOME's session manager is asked first,
// freedesktop power management when that fails.
//
// Commands (synchronous, main thread): "enable", "disable".
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/error.hpp"
#include "shell/app.hpp"

struct DBusConnection;

namespace sonavel {

class ConfigManager;

enum class InhibitService { GnomeSessionManager, PowerManagement };

// One inhibition the desktop granted: its cookie and the service that issued it.
struct Inhibition {
  std::uint32_t cookie = 0;
  InhibitService service = InhibitService::GnomeSessionManager;
  bool operator==(const Inhibition&) const = default;
};

// A private session-bus connection of our own and the inhibitions held through it.
// Not thread-safe: `NoSleepInstance` guards it. Every call waits up to 5 s for its reply.
class SleepInhibitor {
 public:
  // Opens a private session-bus connection that does not end the process when the
  // bus goes away. Fails with `NoSleep` when there is no session bus.
  static Result<SleepInhibitor> connect();

  // Without a connection: every inhibit fails with the D-Bus failure kind, its detail
  // saying why there is no bus (`no_bus`, the failure of `connect`).
  SleepInhibitor() = default;
  explicit SleepInhibitor(std::string no_bus) : no_bus_(std::move(no_bus)) {}
  SleepInhibitor(SleepInhibitor&&) noexcept = default;
  SleepInhibitor& operator=(SleepInhibitor&&) noexcept = default;

  bool connected() const { return connection_ != nullptr; }
  const std::vector<Inhibition>& held() const { return held_; }

  // Releases what is held, then inhibits anew (GNOME first, then power management).
  // When both services fail the error is the power management one, and nothing is held.
  Result<void> inhibit();
  // Releases the held inhibitions in order, stopping at the first failure; those
  // released are no longer held, the rest stay.
  Result<void> release_all();

 private:
  struct Closer {
    void operator()(DBusConnection* connection) const;
  };
  std::unique_ptr<DBusConnection, Closer> connection_;
  std::vector<Inhibition> held_;
  std::string no_bus_;
};

// The sleep blocker's state in the shell's registry (key "nosleep").
struct NoSleepInstance {
  explicit NoSleepInstance(SleepInhibitor inhibitor) : inhibitor(std::move(inhibitor)) {}
  std::mutex mutex;
  SleepInhibitor inhibitor;
};

// Stores `sleepblocker = true`, then replaces whatever is held by a fresh inhibition.
// A failure keeps its display text ("General D-Bus Error") for the page, and its log
// line says what failed underneath: no session bus, no inhibit service, or the D-Bus
// error's name and message.
Result<void> enable_sleep_blocker(ConfigManager& config, NoSleepInstance& nosleep);
// Stores `sleepblocker = false`, then releases what is held.
Result<void> disable_sleep_blocker(ConfigManager& config, NoSleepInstance& nosleep);

namespace plugins {

// Setup connects to the session bus, registers the `NoSleepInstance` and inhibits at
// once when the configuration asks for it. Neither a missing bus nor a refused
// inhibition stops the program: both are logged.
shell::Plugin sleepblocker_plugin();

}  // namespace plugins
}  // namespace sonavel
