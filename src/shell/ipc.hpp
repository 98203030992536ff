#pragma once
// The page side of the command bridge: the script injected into every page, the
// message it posts for each call, and the reply envelope it unpacks.
//
// A call arrives as {"key": <invoke key>, "cmd": "plugin:NAME|COMMAND", "args": {...}},
// with "bulk": true when the page can fetch a large reply out of band.
// The key is made anew at every start and lives only inside the injected script, so
// a call that lacks it did not come through `window.__SONAVEL__.invoke`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/bulk.hpp"

namespace shell {

struct IpcCall {
  std::string plugin;
  std::string command;
  Json args = Json::object();
  // The page can fetch a large reply out of band (the call carried "bulk": true).
  bool bulk = false;
  // An argument that could not be read as it was sent (see `parse_ipc_text`).
  struct ArgFault {
    std::string key;
    std::string reason;
  };
  std::optional<ArgFault> arg_fault;
};

// Refusal texts of calls the bridge cannot even dispatch.
inline constexpr std::string_view kInvalidKeyText = "invalid invoke key";

std::expected<IpcCall, std::string> parse_ipc_message(const Json& message, std::string_view invoke_key);
// The same from the message's JSON text as the web view hands it over. A JavaScript
// string may hold a lone UTF-16 surrogate, which JSON text carries as an escape that
// no UTF-8 text can hold: such a string is read with U+FFFD in its place, and when it
// lies in an argument, the call carries an `arg_fault` naming that argument, so it is
// refused as an argument error rather than as a broken message.
std::expected<IpcCall, std::string> parse_ipc_text(std::string_view text, std::string_view invoke_key);

// {"ok": true, "value": v} or {"ok": false, "error": e}; the bridge script resolves
// with v or rejects with e as it stands (a bare string for a failing command).
Json ipc_reply(const InvokeResult& result);
// The same envelope as compact JSON text, the form the page receives: one string
// that the bridge script parses. Ready JSON text is placed inside as it stands.
std::string ipc_reply_text(CommandReply reply);

// The same JSON text in ASCII only: every other character as a \u escape (invalid
// UTF-8 as U+FFFD). It reads back to the same value.
std::string ascii_json(std::string_view text);
// The envelope as the window hands it to the page: `ipc_reply_text` in ASCII. A
// string of one-byte characters is what JavaScriptCore makes and copies fastest; a
// single character beyond Latin-1 would make the whole multi-megabyte reply two
// bytes a character at every step on its way to the page. (Parsing the escapes costs
// the page a little more than raw characters would; the copies saved outweigh it.)
std::string page_reply_text(CommandReply reply);
// The same for a call that can fetch a large reply out of band: a successful value of
// at least `min_bytes` bytes of text is written to a sealed memory file kept in
// `store`, and the page gets only {"ok":true,"bulk":"<one-time id>"}; a smaller value
// or an error is answered as `page_reply_text` does. The page reads the same value
// either way.
std::string page_reply_text(CommandReply reply, BulkStore& store, std::size_t min_bytes);
// The answer a window gives the bridge for one call of its page: it writes the reply
// text on the thread that finished the command (out of band into `store` when set,
// else inline) and hands it to `hand_on`. Any large value is gone once it returns.
std::function<void(CommandReply)> page_answer(std::shared_ptr<BulkStore> store, std::size_t min_bytes,
                                              std::function<void(std::string text)> hand_on);

// "scheme://host[:port]" of an absolute URL, "null" when it has no authority.
std::string origin_of(std::string_view url);

// JSON text safe for any payload: invalid UTF-8 is replaced rather than thrown on.
std::string dump_json(const Json& value);

// The script that defines `window.__SONAVEL__` with `key` kept in its closure.
std::string bridge_script(std::string_view invoke_key);

// Script text of the native-to-page event dispatch for one event.
std::string event_dispatch_script(std::string_view event, const Json& payload);

// Benchmark probe: once the document is visible and has drawn two frames, posts to the
// "firstPaint" message handler; with a CSS selector, only once an element that matches
// it has been drawn. Used by the launch-to-first-paint benchmarks only.
std::string first_paint_probe_script(std::string_view selector = {});

}  // namespace shell
