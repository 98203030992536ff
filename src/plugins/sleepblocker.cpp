/*
 * Keeps the desktop from suspending by asking over the D-Bus session bus. SleepInhibitor owns a
 * private connection and the cookies granted through it. inhibit first releases everything held,
 * then asks the GNOME session manager, then freedesktop power management, and keeps the first
 * cookie granted; each call blocks up to 5 s for its reply. enable and disable store the
 * configuration flag first, then act under NoSleepInstance's mutex. The plugin's setup registers
 * that instance, with or without a connection, and both commands fetch it and the configuration
 * from the shell's registry.
 */
#include "plugins/sleepblocker.hpp"

#include <dbus/dbus.h>

#include <fmt/format.h>

#include "libs/config.hpp"
#include "shell/log.hpp"

namespace sonavel {

namespace {

constexpr std::string_view kTarget = "sonavel::plugins::sleepblocker";
constexpr int kReplyTimeoutMs = 5000;
constexpr const char* kAppId = "org.powersaveblocker.app";
constexpr const char* kReason = "Power Save Blocker";
// Sent as the flags argument of GNOME's Inhibit call; the power management call takes no flags.
constexpr std::uint32_t kInhibitSuspend = 4;

// The release method's name is spelled differently by the two services ("Uninhibit" and
// "UnInhibit"), so it is stored here and looked up for each held inhibition.
struct ServiceAddress {
  const char* destination;
  const char* path;
  const char* interface;
  const char* release_method;
};

constexpr ServiceAddress kGnome{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                "org.gnome.SessionManager", "Uninhibit"};
constexpr ServiceAddress kPowerManagement{"org.freedesktop.PowerManagement",
                                          "/org/freedesktop/PowerManagement/Inhibit",
                                          "org.freedesktop.PowerManagement.Inhibit", "UnInhibit"};

// Any value other than GnomeSessionManager maps to power management.
const ServiceAddress& address_of(InhibitService service) {
  return service == InhibitService::GnomeSessionManager ? kGnome : kPowerManagement;
}

// Initialised on construction and freed on scope exit, so every return path releases the error's
// name and message; text falls back to a fixed phrase when libdbus set no error.
struct ErrorGuard {
  DBusError error;
  ErrorGuard() { dbus_error_init(&error); }
  ~ErrorGuard() { dbus_error_free(&error); }
  std::string text() const {
    return dbus_error_is_set(&error) ? fmt::format("{}: {}", error.name, error.message ? error.message : "")
                                     : std::string("unknown D-Bus failure");
  }
};

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Every bus-level failure shares the DBus kind; only the detail tells them apart.
AppError dbus_failure(std::string detail) {
  return AppError::no_sleep(AppError::NoSleepKind::DBus, std::move(detail));
}

// Sends a method call with the given arguments (a libdbus varargs list ending in
// DBUS_TYPE_INVALID) and waits for the reply.
template <class... Args>
Result<Message> call(DBusConnection* connection, std::string_view no_bus, const ServiceAddress& address,
                     const char* method, Args... args) {
  // Without a connection nothing is built or sent; an empty no_bus gives only "no session bus",
  // otherwise connect's reason is appended.
  if (connection == nullptr) {
    return std::unexpected(dbus_failure(no_bus.empty() ? std::string("no session bus") : fmt::format("no session bus: {}", no_bus)));
  }
  Message message(dbus_message_new_method_call(address.destination, address.path, address.interface, method));
  // libdbus reads each value through the pointers passed here, so the callers' locals must still
  // be alive; a false return means allocation failed.
  if (!message || !dbus_message_append_args(message.get(), args..., DBUS_TYPE_INVALID)) {
    return std::unexpected(dbus_failure("out of memory while building a D-Bus message"));
  }
  ErrorGuard error;
  // An error reply or a timeout leaves reply null and fills error, whose "name: message" becomes
  // the detail.
  Message reply(dbus_connection_send_with_reply_and_block(connection, message.get(), kReplyTimeoutMs, &error.error));
  if (!reply) return std::unexpected(dbus_failure(error.text()));
  return reply;
}

// The cookie must be the reply's first argument and a uint32; any other reply, an empty one
// included, is an InvalidResponse error naming the reply's signature.
Result<std::uint32_t> read_cookie(DBusMessage* reply) {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_UINT32) {
    const char* signature = dbus_message_get_signature(reply);
    return std::unexpected(AppError::no_sleep(AppError::NoSleepKind::InvalidResponse,
                                              fmt::format("reply signature '{}'", signature ? signature : "")));
  }
  dbus_uint32_t cookie = 0;
  dbus_message_iter_get_basic(&iter, &cookie);
  return cookie;
}

Result<std::uint32_t> inhibit_with(DBusConnection* connection, std::string_view no_bus, InhibitService service) {
  const char* app_id = kAppId;
  const char* reason = kReason;
  Result<Message> reply;
  if (service == InhibitService::GnomeSessionManager) {
    dbus_uint32_t toplevel = 0;
    dbus_uint32_t flags = kInhibitSuspend;
    // GNOME takes app id, toplevel window id (0 here), reason and flags; power management takes
    // only app id and reason.
    reply = call(connection, no_bus, kGnome, "Inhibit", DBUS_TYPE_STRING, &app_id, DBUS_TYPE_UINT32, &toplevel,
                 DBUS_TYPE_STRING, &reason, DBUS_TYPE_UINT32, &flags);
  } else {
    reply = call(connection, no_bus, kPowerManagement, "Inhibit", DBUS_TYPE_STRING, &app_id, DBUS_TYPE_STRING, &reason);
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_cookie(reply->get());
}

}  // namespace

// The connection is private, so libdbus requires it to be closed before the last reference is
// dropped.
void SleepInhibitor::Closer::operator()(DBusConnection* connection) const {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

Result<SleepInhibitor> SleepInhibitor::connect() {
  ErrorGuard error;
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error.error);
  if (connection == nullptr) return std::unexpected(dbus_failure(error.text()));
  // libdbus would otherwise end the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  SleepInhibitor inhibitor;
  inhibitor.connection_.reset(connection);
  return inhibitor;
}

// With nothing held this succeeds at once, even without a connection. On a failure the error keeps
// the call's kind and prefixes destination and method, e.g. "org.gnome.SessionManager Uninhibit:
// ...".
Result<void> SleepInhibitor::release_all() {
  while (!held_.empty()) {
    const Inhibition& first = held_.front();
    dbus_uint32_t cookie = first.cookie;
    const ServiceAddress& address = address_of(first.service);
    // Copied into a local dbus_uint32_t because append_args needs a pointer to one.
    auto reply = call(connection_.get(), no_bus_, address, address.release_method, DBUS_TYPE_UINT32, &cookie);
    if (!reply) {
      return std::unexpected(AppError::no_sleep(reply.error().no_sleep_kind(),
                                                fmt::format("{} {}: {}", address.destination,
                                                            address.release_method, reply.error().message())));
    }
    // An entry is erased only after its release succeeded, so the failed cookie and those after it
    // stay held.
    held_.erase(held_.begin());
  }
  return {};
}

Result<void> SleepInhibitor::inhibit() {
  // A failed release returns here, leaving the old inhibition held rather than adding a new one.
  if (auto released = release_all(); !released) return released;
  // With no connection, a call on a null connection produces the "no session bus" error with
  // no_bus_ as its detail; no service is asked.
  if (!connection_) return std::unexpected(inhibit_with(nullptr, no_bus_, InhibitService::PowerManagement).error());
  std::vector<std::string> failures;
  bool any_service = false;
  for (InhibitService service : {InhibitService::GnomeSessionManager, InhibitService::PowerManagement}) {
    auto cookie = inhibit_with(connection_.get(), no_bus_, service);
    if (cookie) {
      // held_ is empty after release_all, so this leaves exactly the new inhibition.
      held_ = {Inhibition{*cookie, service}};
      return {};
    }
    const std::string& detail = cookie.error().message();
    // The detail begins with the D-Bus error name, so any_service stays false only if both
    // services failed as unknown or unowned, meaning neither is on the bus; an invalid reply
    // counts as a present service.
    any_service = any_service || (!detail.starts_with(DBUS_ERROR_SERVICE_UNKNOWN) &&
                                  !detail.starts_with(DBUS_ERROR_NAME_HAS_NO_OWNER));
    failures.push_back(fmt::format("{}: {}", address_of(service).destination, detail));
    // Reached on the second pass, so failures holds both entries.
    if (service == InhibitService::PowerManagement) {
      // The kind (and so the display text) is the power management one; the detail
      // tells both failures.
      std::string joined = fmt::format("{}; {}", failures[0], failures[1]);
      // For example "no inhibit service on the session bus (org.gnome.SessionManager: ...;
      // org.freedesktop.PowerManagement: ...)".
      if (!any_service) joined = fmt::format("no inhibit service on the session bus ({})", joined);
      return std::unexpected(AppError::no_sleep(cookie.error().no_sleep_kind(), std::move(joined)));
    }
  }
  return {};  // not reached
}

namespace {

// Stores the switch first, then inhibits or releases under the instance's lock.
Result<void> switch_sleep_blocker(ConfigManager& config, NoSleepInstance& nosleep, bool on) {
  // A failed save returns before the inhibitor is touched; a failed inhibit or release leaves the
  // new flag stored.
  if (auto saved = config.set_sleepblocker_flag(on); !saved) return saved;
  {
    // Only the inhibitor call runs under the lock; the success line is logged after it is
    // released.
    std::lock_guard lock(nosleep.mutex);
    auto done = on ? nosleep.inhibitor.inhibit() : nosleep.inhibitor.release_all();
    if (!done) {
      // The page shows the display text; the log says what failed underneath.
      shell::log::error(kTarget, "Sleepblocker could not be {}: {}: {}", on ? "enabled" : "disabled",
                        done.error().display(), done.error().message());
      return done;
    }
  }
  shell::log::info(kTarget, "{}", on ? "Sleepblocker enabled" : "Sleepblocker disabled");
  return {};
}

}  // namespace

Result<void> enable_sleep_blocker(ConfigManager& config, NoSleepInstance& nosleep) {
  return switch_sleep_blocker(config, nosleep, true);
}

Result<void> disable_sleep_blocker(ConfigManager& config, NoSleepInstance& nosleep) {
  return switch_sleep_blocker(config, nosleep, false);
}

namespace plugins {

namespace {

// When connect fails, an unconnected inhibitor still gets registered, carrying connect's message,
// so the commands find their state and fail with that reason.
std::expected<void, std::string> sleepblocker_setup(shell::App& app) {
  auto inhibitor = SleepInhibitor::connect();
  if (!inhibitor) {
    shell::log::error(kTarget, "Cannot reach the session bus, sleep blocking is unavailable: {}",
                      inhibitor.error().debug());
  }
  app.manage(std::make_shared<NoSleepInstance>(inhibitor ? std::move(*inhibitor)
                                                        : SleepInhibitor(inhibitor.error().message())));

  auto nosleep = app.try_state<NoSleepInstance>();
  auto config = app.try_state<ConfigManager>();
  if (!config) {
    shell::log::error(kTarget, "No configuration registered; the sleep blocker stays off");
    return {};
  }
  // Runs only when the stored flag is on; enable stores it as true again before inhibiting.
  if (config->read_config().sleepblocker) {
    // A failure is logged by the enable itself; the program goes on without it.
    (void)enable_sleep_blocker(*config, *nosleep);
  }
  return {};
}

// A missing "configManager" or "nosleep" state fails the command with the lookup's own error; on
// success the page receives null.
shell::Command sleepblocker_command(Result<void> (*body)(ConfigManager&, NoSleepInstance&)) {
  return {shell::CommandMode::Sync, [body](shell::Invocation& invocation) -> shell::InvokeResult {
            auto config = invocation.state<ConfigManager>("configManager");
            if (!config) return std::unexpected(config.error());
            auto nosleep = invocation.state<NoSleepInstance>("nosleep");
            if (!nosleep) return std::unexpected(nosleep.error());
            if (auto done = body(**config, **nosleep); !done) return std::unexpected(to_invoke_error(done.error()));
            return nullptr;
          }};
}

}  // namespace

// Both commands share one wrapper and differ only in the function they call.
shell::Plugin sleepblocker_plugin() {
  shell::Plugin plugin;
  plugin.name = "sleepblocker";
  plugin.setup = sleepblocker_setup;
  plugin.commands.emplace("enable", sleepblocker_command(enable_sleep_blocker));
  plugin.commands.emplace("disable", sleepblocker_command(disable_sleep_blocker));
  return plugin;
}

}  // namespace plugins
}  // namespace sonavel
