/*
 * Turns page messages into checked IPC calls, turns native replies into the text the page reads,
 * and generates the scripts injected into the page. A message is parsed, with a second pass that
 * mends lone surrogate escapes. It is then checked against the invoke key and the
 * plugin:NAME|COMMAND form, and its arguments are kept only when not nested too deep. Replies
 * become a JSON envelope with "ok" and either "value", a packed value, "error", or a "bulk" id
 * when a BulkStore takes a large one. Page-bound text is escaped to ASCII, and page_answer
 * combines these into the callback the bridge calls.
 */
#include "shell/ipc.hpp"

#include <algorithm>
#include <cctype>

#include "shell/bridge.hpp"
#include "shell/json_writer.hpp"
#include "shell/unpack_script.hpp"
#include "shell/utf8.hpp"

namespace shell {

namespace {

bool same_key(std::string_view a, std::string_view b) {
  // Compare without an early exit so the time taken says nothing about the key.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Any differing byte leaves a set bit in diff. A length mismatch still returns early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The page's API. Kept as one raw string so it reads as plain JavaScript.
constexpr std::string_view kBridgeScript = R"JS(
// window.__SONAVEL__ — the page's way to the native side.
//
//   invoke(cmd, args = {}, options = {}) -> Promise
//       cmd is "plugin:NAME|COMMAND", args a JSON-serialisable object (camelCase keys).
//       Resolves to the command's JSON result; rejects with the command's error value as
//       the native side sent it (for the program's plugins a bare string, not an Error).
//       options.bulk, a function(id) -> Promise of the value: the page can fetch a
//       large result out of band; the native side may then answer with a one-time id
//       only, and the call resolves to what options.bulk makes of it.
//   listen(event, handler) -> Promise<unlisten>
//       handler({ event, payload }) runs for every event the native side emits under
//       that name; calling the resolved unlisten function removes it.
//   unlisten(event, handler)
//       Removes a handler directly.
//
// The invoke key stays inside this closure: calls that do not carry it are refused.
(function () {
  "use strict";
  if (window.__SONAVEL__) return;
  var key = __KEY__;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  var listeners = new Map();

  function invoke(cmd, args, options) {
    if (!channel) return Promise.reject("the native bridge is not available");
    var take = options && typeof options.bulk === "function" ? options.bulk : null;
    var message;
    try {
      message = { key: key, cmd: String(cmd), args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) };
    } catch (e) {
      return Promise.reject("invalid args: " + (e && e.message ? e.message : String(e)));
    }
    if (take) message.bulk = true;
    return channel.postMessage(message).then(function (reply) {
      // The native side answers with the envelope as JSON text: parsing it here is
      // far cheaper than handing a large value across as an object.
      if (typeof reply === "string") reply = JSON.parse(reply);
      if (reply && reply.ok === true && typeof reply.bulk === "string") {
        if (!take) throw "a reply sent out of band that this call cannot fetch";
        return take(reply.bulk);
      }
      if (reply && reply.ok === true && reply.packed === true) return unpack(reply.value);
      if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
      throw reply ? reply.error : "no reply from the native side";
    }, function (e) {
      throw e && e.message !== undefined ? e.message : String(e);
    });
  }

  // A packed list of records from the native side (see shell/unpack_script.hpp).
  var unpack = __UNPACK__;

  function unlisten(event, handler) {
    var set = listeners.get(event);
    if (!set) return;
    set.delete(handler);
    if (set.size === 0) listeners.delete(event);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    return Promise.resolve(function () { unlisten(name, handler); });
  }

  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  var api = Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten });
  Object.defineProperty(window, "__SONAVEL__", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__SONAVEL_EVENT__", { value: dispatch, writable: false, configurable: false });
})();
)JS";

}  // namespace

std::string dump_json(const Json& value) {
  // Compact output without ASCII escaping. Invalid UTF-8 is replaced instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<IpcCall, std::string> parse_ipc_message(const Json& message, std::string_view invoke_key) {
  if (!message.is_object()) return std::unexpected(std::string("invalid IPC message: not an object"));
  auto key = message.find("key");
  // A missing, non-string and wrong key all give the same refusal text.
  if (key == message.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), invoke_key))
    return std::unexpected(std::string(kInvalidKeyText));
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected(std::string("invalid IPC message: no command"));
  const auto& text = cmd->get_ref<const std::string&>();
  constexpr std::string_view prefix = "plugin:";
  auto bar = text.find('|');
  // "plugin:fs|read" passes. "plugin:|read", "plugin:fs|" and text without a bar are refused, and
  // the first bar splits, so "plugin:a|b|c" has the command "b|c".
  if (!text.starts_with(prefix) || bar == std::string::npos || bar == prefix.size() || bar + 1 == text.size())
    return std::unexpected("invalid command `" + echo_cut(text) + "`: expected plugin:NAME|COMMAND");
  IpcCall call;
  call.plugin = text.substr(prefix.size(), bar - prefix.size());
  call.command = text.substr(bar + 1);
  auto args = message.find("args");
  // Null arguments count as absent and leave call.args at its default.
  if (args != message.end() && !args->is_null()) {
    // Copying a value is recursive: arguments nested too deep are not copied, and the
    // call is refused by the first argument too deep.
    if (nested_deeper_than(*args, kMaxArgumentDepth + 1)) {
      // Nesting too deep in non-object arguments refuses the whole call. In an object, the first
      // member too deep becomes arg_fault and args stay unset.
      if (!args->is_object()) return std::unexpected("invalid IPC message: arguments " + too_deep_reason());
      for (const auto& [name, value] : args->items()) {
        if (!nested_deeper_than(value, kMaxArgumentDepth)) continue;
        call.arg_fault = IpcCall::ArgFault{name, too_deep_reason()};
        break;
      }
    } else {
      call.args = *args;
    }
  }
  auto bulk = message.find("bulk");
  // Only a JSON true enables bulk: "true" or 1 do not.
  call.bulk = bulk != message.end() && bulk->is_boolean() && bulk->get<bool>();
  return call;
}

namespace {

// Reads four hex digits at `at` into 0..0xFFFF, or returns -1 when fewer than four characters
// remain or any is not hex.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

struct MendedText {
  std::string text;
  bool mended = false;
  std::optional<std::string> arg;  // the first argument that held a lone surrogate
};

// Copies JSON text with every lone surrogate escape replaced by \ufffd, noting the
// member of "args" it lay in. Only the structure needed for that is followed; the
// result is parsed as usual afterwards.
MendedText mend_lone_surrogates(std::string_view text) {
  MendedText out;
  // Each frame is an open container. In an object, expect_key is set by "{" and ",", so the next
  // string read is that member's key.
  out.text.reserve(text.size());
  struct Frame {
    bool object;
    bool expect_key;
    std::string key;
  };
  std::vector<Frame> stack;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '"') {
      out.text += c;
      ++i;
      if (c == '{' || c == '[') {
        stack.push_back({c == '{', c == '{', {}});
      } else if ((c == '}' || c == ']') && !stack.empty()) {
        stack.pop_back();
      } else if (c == ',' && !stack.empty() && stack.back().object) {
        stack.back().expect_key = true;
      }
      continue;
    }
    const std::size_t start = out.text.size();
    bool lone = false;
    out.text += '"';
    ++i;
    while (i < text.size() && text[i] != '"') {
      // A backslash that ends the text is copied as a plain character.
      if (text[i] != '\\' || i + 1 >= text.size()) {
        out.text += text[i++];
        continue;
      }
      if (text[i + 1] == 'u') {
        const int unit = hex4(text, i + 2);
        // A high surrogate followed by a low one is a valid pair, and both six-character escapes
        // are copied unchanged.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
          const int low = hex4(text, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.text.append(text.substr(i, 12));
            i += 12;
            continue;
          }
        }
        // Any other surrogate unit is replaced, using the same six characters it had.
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          out.text += "\\ufffd";
          i += 6;
          lone = true;
          continue;
        }
      }
      // Other escapes are copied as two characters, so an escaped quote never ends the string.
      out.text.append(text.substr(i, 2));
      i += 2;
    }
    // An unterminated string gets no closing quote, so the later parse still fails.
    if (i < text.size()) {
      out.text += '"';
      ++i;
    }
    if (!stack.empty() && stack.back().object && stack.back().expect_key) {
      // The key is parsed from the copied text so its escapes are decoded. A key that does not
      // parse is stored empty.
      Json key = Json::parse(std::string_view(out.text).substr(start), nullptr, false);
      stack.back().key = key.is_string() ? key.get<std::string>() : std::string();
      stack.back().expect_key = false;
    }
    if (lone) {
      out.mended = true;
      if (!out.arg && stack.size() >= 2 && stack[0].object && stack[0].key == "args" && stack[1].object) {
        out.arg = stack[1].key;
      }
    }
  }
  return out;
}

}  // namespace

std::expected<IpcCall, std::string> parse_ipc_text(std::string_view text, std::string_view invoke_key) {
  // The parser and the value's destruction are iterative, so a message nested however
  // deep is read safely; `parse_ipc_message` keeps an argument too deep from any walk.
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_discarded()) return parse_ipc_message(message, invoke_key);
  // Only a message that does not parse is looked at again.
  auto mended = mend_lone_surrogates(text);
  // Without a lone surrogate, the original parse failure stands.
  if (!mended.mended) return std::unexpected(std::string("invalid IPC message: not JSON"));
  message = Json::parse(mended.text, nullptr, false);
  if (message.is_discarded()) return std::unexpected(std::string("invalid IPC message: not JSON"));
  auto call = parse_ipc_message(message, invoke_key);
  // A depth fault already found outranks the surrogate fault.
  if (call && mended.arg && !call->arg_fault) {
    call->arg_fault = IpcCall::ArgFault{
        *mended.arg, "invalid unicode code point: a lone surrogate in a string, expected valid Unicode text"};
  }
  return call;
}

Json ipc_reply(const InvokeResult& result) {
  Json reply = Json::object();
  if (result) {
    reply["ok"] = true;
    reply["value"] = *result;
  } else {
    reply["ok"] = false;
    reply["error"] = result.error();
  }
  return reply;
}

std::string ipc_reply_text(CommandReply reply) {
  // An error gives {"ok":false,"error":<error>}.
  if (!reply) return R"({"ok":false,"error":)" + dump_json(reply.error()) + "}";
  std::string_view head = R"({"ok":true,"value":)";
  std::string text;
  if (auto* value = std::get_if<Json>(&*reply)) {
    text = dump_json(*value);
  } else {
    // A packed value is marked for the page, which unpacks it.
    if (std::get<JsonText>(*reply).is_packed()) head = R"({"ok":true,"packed":true,"value":)";
    text = std::move(std::get<JsonText>(*reply)).take();
  }
  // One move of the text to make room for the head; the value is never copied into
  // an envelope value first.
  text.insert(0, head);
  text += '}';
  return text;
}

namespace {

void append_ascii_json(std::string& out, std::string_view text) {
  // Outside strings JSON text is ASCII already, so every other byte lies inside a
  // string, where a \u escape stands for the same character.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i;
    while (i < n && p[i] < 0x80) ++i;
    out.append(text.data() + run, i - run);
    if (i == n) break;
    const std::size_t length = utf8_sequence(p + i, n - i);
    append_json_escape(out, length ? text.substr(i, length) : std::string_view("\xef\xbf\xbd"));
    // A byte that starts no valid sequence is written as the fixed fallback and skipped alone.
    i += length ? length : 1;
  }
}

}  // namespace

std::string ascii_json(std::string_view text) {
  std::string out;
  // Reserves an eighth extra for escapes; longer output just grows.
  out.reserve(text.size() + text.size() / 8);
  append_ascii_json(out, text);
  return out;
}

std::string page_reply_text(CommandReply reply) {
  // Error envelopes are escaped as a whole once they are built.
  if (!reply) return ascii_json(ipc_reply_text(std::move(reply)));
  if (auto* text = std::get_if<JsonText>(&*reply); text && text->is_ascii()) {
    // Written in the page's form already: only the envelope goes around it.
    return ipc_reply_text(std::move(reply));
  }
  std::string json;
  std::string_view value;
  if (auto* text = std::get_if<JsonText>(&*reply)) {
    value = text->str();
  } else {
    json = dump_json(std::get<Json>(*reply));
    value = json;
  }
  // One buffer, written once: the envelope around the value, escaped on the way.
  constexpr std::string_view head = R"({"ok":true,"value":)";
  std::string out;
  out.reserve(head.size() + value.size() + value.size() / 8 + 1);
  out += head;
  append_ascii_json(out, value);
  out += '}';
  return out;
}

// Renders the value in ASCII form first. A value of at least min_bytes is sealed into the store,
// and only its id goes to the page as {"ok":true,"bulk":"<id>"}; on_ipc checks for that prefix.
std::string page_reply_text(CommandReply reply, BulkStore& store, std::size_t min_bytes) {
  if (!reply) return page_reply_text(std::move(reply));
  // The value alone, in the page's ASCII form.
  std::string value;
  bool packed = false;
  if (auto* text = std::get_if<JsonText>(&*reply)) {
    packed = text->is_packed();
    value = text->is_ascii() ? std::move(*text).take() : ascii_json(text->str());
  } else {
    value = ascii_json(dump_json(std::get<Json>(*reply)));
  }
  if (value.size() >= min_bytes) {
    // A packed payload is unpacked by the extension, which hands the page the records.
    if (auto sealed = SealedText::make(value, packed)) {
      std::string id = store.put(std::move(*sealed));
      return R"({"ok":true,"bulk":)" + dump_json(Json(id)) + "}";
    }
    // No memory file to be had: the reply goes the ordinary way.
  }
  // Rewrapped as ASCII text, so the one-argument form only adds the envelope around it.
  return page_reply_text(CommandReply(packed ? JsonText::packed(std::move(value)) : JsonText(std::move(value), JsonForm::Ascii)));
}

std::function<void(CommandReply)> page_answer(std::shared_ptr<BulkStore> store, std::size_t min_bytes,
                                              std::function<void(std::string text)> hand_on) {
  // A null store gives only ordinary replies. hand_on runs on whichever thread calls the returned
  // function.
  return [store = std::move(store), min_bytes, hand_on = std::move(hand_on)](CommandReply reply) {
    hand_on(store ? page_reply_text(std::move(reply), *store, min_bytes) : page_reply_text(std::move(reply)));
  };
}

std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "null";
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "null";
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "null";
  std::string host(authority);
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme + "://" + host;
}

std::string bridge_script(std::string_view invoke_key) {
  std::string script(kBridgeScript);
  const std::string placeholder = "__KEY__";
  // The key goes in as a JSON string literal, so quotes in it cannot end the string. Each
  // placeholder is replaced at its first occurrence only.
  script.replace(script.find(placeholder), placeholder.size(), dump_json(Json(std::string(invoke_key))));
  const std::string unpack = "__UNPACK__";
  script.replace(script.find(unpack), unpack.size(), kUnpackFunction);
  return script;
}

std::string event_dispatch_script(std::string_view event, const Json& payload) {
  // Guarded, so it does nothing when the bridge is not installed. The name and payload go in
  // JSON-encoded.
  return "window.__SONAVEL_EVENT__ && window.__SONAVEL_EVENT__(" + dump_json(Json(std::string(event))) + ", " +
         dump_json(payload) + ");";
}

std::string first_paint_probe_script(std::string_view selector) {
  // Two animation frames pass before a frame counts as painted. With a selector, the probe keeps
  // waiting until a match exists, and an empty selector counts as none.
  std::string script = R"JS((function () {
  var selector = __SELECTOR__;
  var reported = false;
  function frames() {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        if (reported) return;
        if (selector && !document.querySelector(selector)) return frames();
        reported = true;
        window.webkit.messageHandlers.firstPaint.postMessage(String(location.href));
      });
    });
  }
  function check() { if (document.visibilityState === "visible" && document.body) frames(); }
  document.addEventListener("visibilitychange", check);
  document.addEventListener("DOMContentLoaded", check);
})();
)JS";
  const std::string placeholder = "__SELECTOR__";
  script.replace(script.find(placeholder), placeholder.size(), dump_json(Json(std::string(selector))));
  return script;
}

}  // namespace shell
