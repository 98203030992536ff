/*
 * Dispatches the page's command calls. `invoke` first refuses arguments nested deeper than
 * kMaxArgumentDepth. It then lets `find_command` check the grants and look up the plugin and
 * command; on a refusal `find_command` answers the page itself and returns null. A found command
 * runs in one of three places: on the main thread when Sync, as a coroutine on the blocking
 * executor when Async with `run_awaitable`, and otherwise on the runtime's blocking pool. Each
 * path catches the command's exception and cuts long argument texts that an error repeats. It then
 * replies, drops the request and calls `trim_after_large` with the call's size.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shell/log.hpp"
#include "shell/memory.hpp"
#include "shell/utf8.hpp"

namespace shell {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string unmanaged_state_text(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`", field, command);
}

std::string command_key(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin:{}|{}", plugin, command);
}

std::string too_deep_reason() { return fmt::format("nested more than {} levels deep", kMaxArgumentDepth); }

// Depth counts from 0 at `value`, and a container found at depth d makes d + 1 levels. With
// `[[1]]` and levels 1, the outer array gives 1 level, which is allowed, and the inner array gives
// 2 > 1, so the answer is true. With `[1]` and levels 1 the answer is false, because scalars are
// skipped.
bool nested_deeper_than(const Json& value, std::size_t levels) {
  // Depth first with a stack of its own: the value may be as deep as the text allows.
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [item, depth] = stack.back();
    stack.pop_back();
    if (!item->is_structured()) continue;
    if (depth + 1 > levels) return true;
    for (const auto& child : *item) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// Checks run in order: origin, then the deny list, then the window's grant. Every failure gives
// the same text, cut by echo_cut, so the page cannot tell which check refused it.
std::optional<std::string> check_permission(const Grants& grants, const std::string& page_origin,
                                            const InvokeRequest& request) {
  const std::string key = command_key(request.plugin, request.command);
  auto refuse = [&] { return fmt::format("Command {} not allowed by ACL", echo_cut(key)); };
  if (request.origin != page_origin) return refuse();
  if (grants.denied.contains(key)) return refuse();
  auto window = grants.allowed_by_window.find(request.window_label);
  if (window == grants.allowed_by_window.end() || !window->second.contains(key)) return refuse();
  return std::nullopt;
}

Bridge::Bridge(App& app, const std::vector<Plugin>& plugins, const Grants* grants, std::string page_origin)
    : app_(app), plugins_(plugins), grants_(grants), page_origin_(std::move(page_origin)) {}

namespace {

// Every text of `value` (strings and object keys, at any depth) too long to repeat.
// Iterative: nothing bounds how deep a command's arguments or error may be.
void collect_long_texts(const Json& value, std::vector<std::string_view>& out) {
  // The collected views point into `args`, so they are only good while `args` lives, which is the
  // length of cut_echoed_arguments.
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* item = stack.back();
    stack.pop_back();
    if (item->is_string()) {
      const auto& text = item->get_ref<const std::string&>();
      if (text.size() > kEchoLimit) out.push_back(text);
    } else if (item->is_object()) {
      for (const auto& [key, child] : item->items()) {
        if (key.size() > kEchoLimit) out.push_back(key);
        stack.push_back(&child);
      }
    } else if (item->is_array()) {
      for (const auto& child : *item) stack.push_back(&child);
    }
  }
}

// `text` with each whole occurrence of `long_text` replaced by `cut`.
void replace_all(std::string& text, std::string_view long_text, std::string_view cut) {
  // Nothing is allocated when there is no match. Otherwise matches are replaced left to right
  // without overlap: "aaa" with long_text "aa" becomes the cut followed by "a".
  std::size_t at = text.find(long_text);
  if (at == std::string::npos) return;
  std::string out;
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(long_text, from)) {
    out.append(text, from, at - from);
    out.append(cut);
    from = at + long_text.size();
  }
  out.append(text, from);
  text = std::move(out);
}

void cut_texts_in(Json& error, const std::vector<std::string_view>& long_texts) {
  std::vector<Json*> stack{&error};
  while (!stack.empty()) {
    Json* item = stack.back();
    stack.pop_back();
    if (item->is_string()) {
      auto& text = item->get_ref<std::string&>();
      for (auto long_text : long_texts) {
        // A string shorter than the long text cannot contain it. Skipping it saves building the
        // cut.
        if (text.size() < long_text.size()) continue;
        const std::string cut = echo_cut(long_text);
        // Replaces only when echo_cut actually shortened the text; a cut no shorter than the
        // original would change nothing worth the work.
        if (cut.size() < long_text.size()) replace_all(text, long_text, cut);
      }
    } else if (item->is_structured()) {
      for (auto& child : *item) stack.push_back(&child);
    }
  }
}

}  // namespace

void cut_echoed_arguments(Json& error, const Json& args) {
  std::vector<std::string_view> long_texts;
  collect_long_texts(args, long_texts);
  if (long_texts.empty()) return;
  // Longest first: a shorter text may lie inside a longer one.
  std::ranges::sort(long_texts, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  cut_texts_in(error, long_texts);
}

namespace {

// The Invocation is built inside the try, so a throw from its construction is also reported to the
// page rather than escaping. The message is cut with echo_cut both in the log and in the reply.
CommandReply run_guarded(const Command& command, App& app, const InvokeRequest& request) {
  try {
    Invocation invocation(app, request);
    return command.run(invocation);
  } catch (const std::exception& e) {
    // A command must never take the program down; report the fault to the page.
    log::error("shell::bridge", "command {}|{} failed: {}", request.plugin, request.command, echo_cut(e.what()));
    return std::unexpected(Json(echo_cut(e.what())));
  }
}

// How large a call was: its arguments or its answer's value, whichever is larger. The
// reply may leave as a small envelope (the value sent out of band), but the memory
// the value took is what the trim after the call is for.
std::size_t call_bytes(const InvokeRequest& request, const CommandReply& result) {
  // Example: 2 MB of arguments answered by a 10-byte JsonText gives 2 MB; answered by a 5 MB Json
  // value it gives the value's approximate 5 MB.
  std::size_t bytes = approx_json_bytes(request.args);
  if (result) {
    const auto* text = std::get_if<JsonText>(&*result);
    bytes = std::max(bytes, text ? text->str().size() : approx_json_bytes(std::get<Json>(*result)));
  }
  return bytes;
}

// The request is held by shared_ptr, so the coroutine keeps it alive after `invoke` has returned.
// It is reset after the reply so that its memory is freed before the trim runs.
boost::asio::awaitable<void> run_awaitable_guarded(const Command* command, App& app,
                                                std::shared_ptr<InvokeRequest> request,
                                                std::function<void(CommandReply)> reply) {
  CommandReply out;
  try {
    Invocation invocation(app, *request);
    // The awaitable is created inside the try, so an exception thrown while starting the command
    // is caught like one thrown while it runs.
    auto running = command->run_awaitable(invocation);
    out = co_await std::move(running);
  } catch (const std::exception& e) {
    log::error("shell::bridge", "command {}|{} failed: {}", request->plugin, request->command, echo_cut(e.what()));
    out = std::unexpected(Json(echo_cut(e.what())));
  }
  if (!out) cut_echoed_arguments(out.error(), request->args);
  const std::size_t bytes = call_bytes(*request, out);
  reply(std::move(out));
  request.reset();
  trim_after_large(bytes);
}

}  // namespace

const Command* Bridge::find_command(const InvokeRequest& request,
                                    const std::function<void(CommandReply)>& reply) const {
  // With no grants (plugin tests) every request passes straight to lookup. Permission comes before
  // lookup, so an unpermitted page learns nothing about which plugins or commands exist.
  if (grants_) {
    if (auto refusal = check_permission(*grants_, page_origin_, request)) {
      reply(std::unexpected(Json(*refusal)));
      return nullptr;
    }
  }
  const Plugin* plugin = nullptr;
  // Linear search; the first plugin with the requested name wins.
  for (const auto& p : plugins_) {
    if (p.name == request.plugin) { plugin = &p; break; }
  }
  const Command* command = nullptr;
  if (plugin) {
    auto it = plugin->commands.find(request.command);
    if (it != plugin->commands.end()) command = &it->second;
  }
  if (!command) {
    // A missing plugin is reported by its name; a present plugin with a missing command is
    // reported by the command's name. Both names are cut with echo_cut.
    reply(std::unexpected(Json(plugin ? fmt::format("command {} not found", echo_cut(request.command))
                                      : fmt::format("plugin {} not found", echo_cut(request.plugin)))));
  }
  return command;
}

void Bridge::refuse_argument(InvokeRequest request, std::string_view key, std::string_view reason,
                             std::function<void(CommandReply)> reply) const {
  // When the call is refused or names no command, find_command has already replied. In that case
  // the invalid-args text is not sent, so `reply` still runs once.
  if (!find_command(request, reply)) return;
  reply(std::unexpected(Json(invalid_args_text(echo_cut(key), request.command, reason))));
}

void Bridge::invoke(InvokeRequest request, std::function<void(CommandReply)> reply) const {
  // Checked before anything walks the arguments: an argument nested too deep is
  // refused by its name, and arguments that are no object, as a whole.
  if (nested_deeper_than(request.args, kMaxArgumentDepth + 1)) {
    if (request.args.is_object()) {
      for (const auto& [key, value] : request.args.items()) {
        if (nested_deeper_than(value, kMaxArgumentDepth)) return refuse_argument(std::move(request), key, too_deep_reason(), std::move(reply));
      }
    }
    // The permission check and lookup still run before the too-deep reply, so an unpermitted call
    // gets the ACL refusal instead.
    if (!find_command(request, reply)) return;
    return reply(std::unexpected(Json(fmt::format("invalid args for command `{}`: {}", echo_cut(request.command), too_deep_reason()))));
  }
  const Command* command = find_command(request, reply);
  if (!command) return;
  // The request is moved once into shared ownership, so the coroutine or the job owns it past
  // `invoke` and can drop it explicitly before trimming.
  auto shared = std::make_shared<InvokeRequest>(std::move(request));
  // An Async command without `run_awaitable` falls through to `spawn_blocking`. A Sync command
  // always runs `run` on the main thread.
  if (command->run_awaitable && command->mode == CommandMode::Async) {
    boost::asio::co_spawn(app_.runtime().blocking_executor(),
                          run_awaitable_guarded(command, app_, shared, std::move(reply)), boost::asio::detached);
    return;
  }
  // The job captures `this`, so the Bridge has to outlive every call still queued on the main
  // thread or the runtime.
  auto job = [this, command, shared = std::move(shared), reply = std::move(reply)]() mutable {
    CommandReply result = run_guarded(*command, app_, *shared);
    if (!result) cut_echoed_arguments(result.error(), shared->args);
    const std::size_t bytes = call_bytes(*shared, result);
    reply(std::move(result));
    // A large call's arguments and answer are gone now: hand their memory back.
    shared.reset();
    trim_after_large(bytes);
  };
  if (command->mode == CommandMode::Sync) {
    app_.run_on_main(std::move(job));
  } else {
    app_.runtime().spawn_blocking(std::move(job));
  }
}

InvokeResult Bridge::invoke_and_wait(InvokeRequest request) const {
  // The promise is shared because `reply` may run on another thread after this frame's callback
  // has been copied around. The caller blocks in `future.get()` until `reply` runs.
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto future = promise->get_future();
  invoke(std::move(request), [promise](CommandReply reply) {
    if (!reply) return promise->set_value(std::unexpected(std::move(reply.error())));
    if (auto* value = std::get_if<Json>(&*reply)) return promise->set_value(std::move(*value));
    // The text is parsed with exceptions off; malformed JSON yields a discarded value instead of a
    // throw.
    Json parsed = Json::parse(std::get<JsonText>(*reply).str(), nullptr, false);
    if (parsed.is_discarded()) return promise->set_value(std::unexpected(Json("command answered with malformed JSON text")));
    promise->set_value(std::move(parsed));
  });
  return future.get();
}

}  // namespace shell
