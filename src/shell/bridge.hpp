#pragma once
// The command bridge's dispatch, independent of the transport: permission check,
// plugin and command lookup, sync-on-main or async-on-runtime execution.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell {

// "Command " + key + " not allowed by ACL" when `request` may not run, else nullopt.
// A window with no entry in `grants` may call nothing; a request whose origin is not
// `page_origin` may call nothing.
std::optional<std::string> check_permission(const Grants& grants, const std::string& page_origin,
                                            const InvokeRequest& request);

std::string command_key(std::string_view plugin, std::string_view command);

// How deep an argument may be nested (a scalar is 0 levels, `[1]` one). The page has
// no use for more than a few; a value nested thousands deep would take every
// recursive walk over JSON (a copy, `dump`, a conversion) past the stack's end, so it
// is refused before anything but the bounded parse reads it.
inline constexpr std::size_t kMaxArgumentDepth = 128;
// The reason such an argument is refused for: "nested more than 128 levels deep".
std::string too_deep_reason();
// Whether `value` holds a container more than `levels` levels deep. Iterative.
bool nested_deeper_than(const Json& value, std::size_t levels);

// Every failing command's error passes here on its way to the page: a text of the
// call's arguments that the error repeats whole is cut as `echo_cut` cuts it, so no
// command sends a huge argument back, whichever forgot to cut it.
void cut_echoed_arguments(Json& error, const Json& args);

class Bridge {
 public:
  // `grants` null: no permission check (tests of plugins).
  Bridge(App& app, const std::vector<Plugin>& plugins, const Grants* grants, std::string page_origin);

  // Any thread. `reply` is called exactly once, on the thread where the command
  // finished (the main thread for sync commands, a runtime thread for async ones).
  void invoke(InvokeRequest request, std::function<void(CommandReply)> reply) const;
  // A call whose argument `key` could not be read as it was sent: once it passes the
  // permission check and names a command, it is refused with the "invalid args" text
  // and `reason`; the command does not run.
  void refuse_argument(InvokeRequest request, std::string_view key, std::string_view reason,
                       std::function<void(CommandReply)> reply) const;

  // Convenience for tests and tools: invoke and wait. An answer given as JSON text
  // is read back into a value (a text that does not parse is a fault of its command
  // and comes back as an error).
  InvokeResult invoke_and_wait(InvokeRequest request) const;

 private:
  // The command `request` names, or null once `reply` has been given the refusal.
  const Command* find_command(const InvokeRequest& request, const std::function<void(CommandReply)>& reply) const;

  App& app_;
  const std::vector<Plugin>& plugins_;
  const Grants* grants_;
  std::string page_origin_;
};

}  // namespace shell
