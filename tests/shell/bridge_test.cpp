// The command bridge without a display: invoke-key check, message parsing, permission
// check, dispatch and the shell's own refusal texts.
#include <gtest/gtest.h>

#include "shell/bridge.hpp"
#include "shell/ipc.hpp"
#include "shell/memory.hpp"
#include "shell/z85.hpp"
#include "support/fake_app.hpp"

namespace {

using shell::Json;
using sonavel::testing::FakeApp;

// The "add" command looks up this type as state; it stays unmanaged until a test calls app.manage,
// which the unregistered-state test relies on.
struct Counter {
  int value = 0;
};

// Builds one plugin whose commands cover the synchronous, asynchronous and awaited dispatch modes,
// so the tests can check that the bridge's refusal texts are the same whichever way a command
// runs.
shell::Plugin counter_plugin() {
  shell::Plugin p;
  p.name = "counter";
  p.commands["add"] = {shell::CommandMode::Sync, [](shell::Invocation& inv) -> shell::InvokeResult {
    // The field name "counter" is the one the refusal text quotes when no Counter is managed.
    auto counter = inv.state<Counter>("counter");
    if (!counter) return std::unexpected(counter.error());
    // Reading the argument as int is what makes type errors name i32, and makes an integer beyond
    // its range an invalid value rather than an invalid type.
    auto by = inv.arg<int>("by");
    if (!by) return std::unexpected(by.error());
    (*counter)->value += *by;
    // Returns the running total, so each successful call answers with the sum of every accepted
    // "by" so far.
    return Json((*counter)->value);
  }};
  p.commands["echo"] = {shell::CommandMode::Async, [](shell::Invocation& inv) -> shell::InvokeResult {
    // An optional argument: when "text" is absent the call still succeeds and the reply falls back
    // to "nothing".
    auto text = inv.arg<std::optional<std::string>>("text");
    if (!text) return std::unexpected(text.error());
    return Json(text->value_or("nothing"));
  }};
  p.commands["throws"] = {shell::CommandMode::Async, [](shell::Invocation&) -> shell::InvokeResult {
    // The bridge turns the exception into an error carrying its message, as the unknown-commands
    // test checks with "boom".
    throw std::runtime_error("boom");
  }};
  // Fail repeating every argument whole, as a careless command would.
  for (auto [name, mode] : {std::pair{"refuse", shell::CommandMode::Sync}, {"refuse_later", shell::CommandMode::Async}}) {
    p.commands[name] = {mode, [](shell::Invocation& inv) -> shell::InvokeResult {
      // Dumps all arguments into the error unshortened, leaving the bridge to cut any long string
      // or key before the text reaches the page.
      return std::unexpected(Json("cannot use " + inv.args().dump()));
    }};
  }
  // The same on the awaited road, which the library's commands take.
  p.commands["refuse_awaited"] = shell::Command([](shell::Invocation& inv) -> boost::asio::awaitable<shell::CommandReply> {
    co_return std::unexpected(Json("cannot use " + inv.args().dump()));
  });
  return p;
}

// Z85 encodes each 4 bytes as 5 characters, so a 16-byte key comes out at exactly 20 characters,
// and decoding it must give the 16 back.
TEST(InvokeKey, IsTwentyZ85CharactersAndFreshEachTime) {
  auto a = shell::random_invoke_key();
  auto b = shell::random_invoke_key();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  auto bytes = shell::z85_decode(a);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 16u);
}

TEST(Z85, MatchesTheReferenceVectorAndRoundTrips) {
  const std::vector<std::uint8_t> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(shell::z85_encode(hello), "HelloWorld");
  EXPECT_EQ(shell::z85_decode("HelloWorld"), hello);
  // Three bytes is not a multiple of four, so encoding refuses instead of padding.
  EXPECT_FALSE(shell::z85_encode(std::vector<std::uint8_t>{1, 2, 3}));
  // Four characters is not a multiple of five, so decoding refuses.
  EXPECT_FALSE(shell::z85_decode("Hell"));
  EXPECT_FALSE(shell::z85_decode("Hello Worl"));  // blank is outside the alphabet
  // The alphabet's last character in all five places gives 85^5 − 1 = 4,437,053,124, more than a
  // 4-byte group can hold (at most 4,294,967,295).
  EXPECT_FALSE(shell::z85_decode("#####"));       // above 2^32
}

TEST(IpcMessage, ChecksTheKeyAndTheCommandForm) {
  const std::string key = "0123456789abcdefghij";
  // Each case pairs a message with its exact refusal: the key must be a string equal to the
  // expected one (a letter in another case, a shorter key or a number all fail), and the command
  // needs both a plugin and a command name after the prefix.
  struct Case {
    Json message;
    std::string error;  // empty: accepted
  } cases[] = {
      {Json::array(), "invalid IPC message: not an object"},
      {Json{{"cmd", "plugin:a|b"}}, "invalid invoke key"},
      {Json{{"key", "0123456789abcdefghiJ"}, {"cmd", "plugin:a|b"}}, "invalid invoke key"},
      {Json{{"key", "0123456789"}, {"cmd", "plugin:a|b"}}, "invalid invoke key"},
      {Json{{"key", 5}, {"cmd", "plugin:a|b"}}, "invalid invoke key"},
      {Json{{"key", key}}, "invalid IPC message: no command"},
      {Json{{"key", key}, {"cmd", "a|b"}}, "invalid command `a|b`: expected plugin:NAME|COMMAND"},
      {Json{{"key", key}, {"cmd", "plugin:|b"}}, "invalid command `plugin:|b`: expected plugin:NAME|COMMAND"},
      {Json{{"key", key}, {"cmd", "plugin:a|"}}, "invalid command `plugin:a|`: expected plugin:NAME|COMMAND"},
      {Json{{"key", key}, {"cmd", "plugin:a"}}, "invalid command `plugin:a`: expected plugin:NAME|COMMAND"},
      {Json{{"key", key}, {"cmd", "plugin:a|b"}}, ""},
  };
  for (const auto& c : cases) {
    auto call = shell::parse_ipc_message(c.message, key);
    if (c.error.empty()) {
      ASSERT_TRUE(call) << c.message.dump();
      EXPECT_EQ(call->plugin, "a");
      EXPECT_EQ(call->command, "b");
      // No "args" field was sent, so the parsed call carries an empty object rather than null.
      EXPECT_EQ(call->args, Json::object());
    } else {
      ASSERT_FALSE(call) << c.message.dump();
      EXPECT_EQ(call.error(), c.error) << c.message.dump();
    }
  }
}

TEST(IpcMessage, RepliesAndOrigins) {
  // A value is wrapped with ok true and an error with ok false, so the page can branch on one
  // field.
  EXPECT_EQ(shell::ipc_reply(Json(3)), (Json{{"ok", true}, {"value", 3}}));
  EXPECT_EQ(shell::ipc_reply(std::unexpected(Json("bad"))), (Json{{"ok", false}, {"error", "bad"}}));
  // The origin keeps scheme, host and port, lower-cased, and drops path, query, fragment and any
  // user part.
  EXPECT_EQ(shell::origin_of("app://localhost/index.html#/library"), "app://localhost");
  EXPECT_EQ(shell::origin_of("HTTP://Example.org:8080/x?y"), "http://example.org:8080");
  EXPECT_EQ(shell::origin_of("http://user@evil.example/"), "http://evil.example");
  // Schemes without a host, and the empty string, give the origin "null", which the permission
  // check refuses.
  EXPECT_EQ(shell::origin_of("about:blank"), "null");
  EXPECT_EQ(shell::origin_of("file:///tmp/x.html"), "null");
  EXPECT_EQ(shell::origin_of(""), "null");
}

TEST(IpcMessage, EventScriptSurvivesInvalidUtf8) {
  auto script = shell::event_dispatch_script("Evt", Json(std::string("a\xff")));
  // The invalid byte 0xFF becomes U+FFFD (EF BF BD in UTF-8), so the generated script stays valid
  // text.
  EXPECT_EQ(script, "window.__SONAVEL_EVENT__ && window.__SONAVEL_EVENT__(\"Evt\", \"a\xEF\xBF\xBD\");");
  auto bridge = shell::bridge_script("k\"ey");
  // The quote inside the key is escaped, so it cannot end the string literal in the injected
  // script.
  EXPECT_NE(bridge.find("var key = \"k\\\"ey\";"), std::string::npos);
}

class BridgeTest : public ::testing::Test {
 protected:
  // "missing" and "nothing|here" are granted so those calls pass the permission check and reach
  // the lookup that reports them not found; the refuse commands are left out and granted in the
  // tests that use them.
  BridgeTest() {
    app.add_plugin(counter_plugin());
    grants.allowed_by_window["main"] = {"plugin:counter|add", "plugin:counter|echo", "plugin:counter|throws",
                                        "plugin:counter|missing", "plugin:nothing|here"};
  }
  shell::InvokeResult call(std::string command, Json args, std::string window = "main",
                           std::string origin = "app://localhost", std::string plugin = "counter") {
    // A new bridge per call over the same app and grants: managed state such as the Counter
    // carries over between calls. Its origin matches the default origin argument.
    shell::Bridge bridge(app, app.plugins_, &grants, "app://localhost");
    return bridge.invoke_and_wait({std::move(plugin), std::move(command), std::move(args), std::move(window),
                                   std::move(origin)});
  }
  FakeApp app;
  shell::Grants grants;
};

TEST_F(BridgeTest, UnregisteredStateIsRefusedWithTheShellsText) {
  auto r = call("add", {{"by", 1}});
  ASSERT_FALSE(r);
  // No Counter was managed in this test, so the state lookup fails before any argument is read.
  EXPECT_EQ(r.error(), "state not managed for field `counter` on command `add`");
}

TEST_F(BridgeTest, ArgumentErrorsUseTheShellsTexts) {
  auto counter = std::make_shared<Counter>();
  app.manage(counter);
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `by` for command `add`: command add missing required key by"},
      {Json{{"by", nullptr}}, "invalid args `by` for command `add`: command add missing required key by"},
      {Json::array(), "invalid args `by` for command `add`: command add missing required key by"},
  };
  for (const auto& c : cases) {
    auto r = call("add", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // The refused calls left the counter alone; it moves only with the first good call, to 2.
  EXPECT_EQ(counter->value, 0);

  EXPECT_EQ(call("add", {{"by", 2}}), Json(2));
  EXPECT_EQ(call("echo", Json::object()), Json("nothing"));
  EXPECT_EQ(call("echo", {{"text", "hi"}}), Json("hi"));
}

// Values of the wrong type are refused in the reader's own words, never with the JSON
// library's internal text, and an echoed value is cut to 200 characters.
TEST_F(BridgeTest, WrongTypesAreRefusedInTheReadersWords) {
  app.manage(std::make_shared<Counter>());
  const std::string by = "invalid args `by` for command `add`: ";
  const std::string text = "invalid args `text` for command `echo`: ";
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"add", {{"by", "two"}}, by + "invalid type: string \"two\", expected i32"},
      {"add", {{"by", 1.5}}, by + "invalid type: floating point `1.5`, expected i32"},
      {"add", {{"by", true}}, by + "invalid type: boolean `true`, expected i32"},
      {"add", {{"by", 5'000'000'000}}, by + "invalid value: integer `5000000000`, expected i32"},
      {"add", {{"by", Json::array({1})}}, by + "invalid type: sequence, expected i32"},
      {"echo", {{"text", 5}}, text + "invalid type: integer `5`, expected a string"},
      {"echo", {{"text", Json::object({{"a", 1}})}}, text + "invalid type: map, expected a string"},
      {"echo", {{"text", -3}}, text + "invalid type: integer `-3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }

  // A 10 MB argument comes back as its first 200 characters.
  const std::string huge(10'000'000, 'x');
  // The string sent is 10,000,000 characters; the error keeps the first 200 and adds an ellipsis.
  auto r = call("add", {{"by", huge}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), by + "invalid type: string \"" + std::string(200, 'x') + "\u2026\", expected i32");
  // Counted in characters, cut between them.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  // Each é is two bytes in UTF-8; the cut keeps 200 characters, that is 400 bytes, and never
  // splits a byte pair.
  r = call("add", {{"by", accents}});
  ASSERT_FALSE(r);
  std::string first;
  for (int i = 0; i < 200; ++i) first += "\u00e9";
  EXPECT_EQ(r.error(), by + "invalid type: string \"" + first + "\u2026\", expected i32");
}

// Whatever a command's error repeats of its arguments reaches the page cut to 200
// characters: a value at any depth, a key, each time it comes back.
TEST_F(BridgeTest, ErrorsRepeatNoArgumentWhole) {
  const std::string huge = "/" + std::string(10'000'000, 'p');
  // The cut keeps 200 characters in all, the slash included, hence 199 p's before the ellipsis.
  const std::string huge_cut = "/" + std::string(199, 'p') + "\u2026";
  std::string accents, accents_cut;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  for (int i = 0; i < 200; ++i) accents_cut += "\u00e9";
  accents_cut += "\u2026";
  // Exactly 200 characters is at the limit and must come back uncut.
  const std::string fits(200, 'f');
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"path", huge}}, "cannot use {\"path\":\"" + huge_cut + "\"}"},
      {{{"paths", {"/a", huge, fits}}}, "cannot use {\"paths\":[\"/a\",\"" + huge_cut + "\",\"" + fits + "\"]}"},
      {{{"options", {{"title", accents}}}}, "cannot use {\"options\":{\"title\":\"" + accents_cut + "\"}}"},
      {{{huge, 1}}, "cannot use {\"" + huge_cut + "\":1}"},
      {{{"a", huge}, {"b", huge}}, "cannot use {\"a\":\"" + huge_cut + "\",\"b\":\"" + huge_cut + "\"}"},
      {{{"short", "ok"}}, "cannot use {\"short\":\"ok\"}"},
  };
  // Each case runs on the sync, async and awaited roads; each command is granted first, since the
  // fixture's grant leaves it out.
  for (const char* command : {"refuse", "refuse_later", "refuse_awaited"}) {
    grants.allowed_by_window["main"].insert(std::string("plugin:counter|") + command);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.error.substr(0, 40));
      auto r = call(command, c.args);
      ASSERT_FALSE(r);
      // Comparing only the first 1,000 characters keeps a failing check from printing a 10 MB
      // error.
      EXPECT_EQ(r.error().get<std::string>().substr(0, 1000), c.error);
    }
  }
}

TEST_F(BridgeTest, NamesThatComeBackInErrorsAreCut) {
  const std::string huge(1'000'000, 'c');
  const std::string cut = std::string(200, 'c') + "\u2026";
  // Before the grant, the permission refusal quotes "plugin:counter|" and the name as one string
  // cut to 200 characters: 15 + 185.
  EXPECT_EQ(call(huge, Json::object()).error(), "Command plugin:counter|" + std::string(185, 'c') + "\u2026 not allowed by ACL");
  grants.allowed_by_window["main"].insert("plugin:counter|" + huge);
  // Once granted, the lookup fails and quotes the bare name, cut to 200 characters.
  EXPECT_EQ(call(huge, Json::object()).error(), "command " + cut + " not found");
  // Without the "plugin:" prefix the parser refuses the command and cuts the quoted text the same
  // way.
  auto message = shell::parse_ipc_message(Json{{"key", "k"}, {"cmd", huge}}, "k");
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), "invalid command `" + cut + "`: expected plugin:NAME|COMMAND");
}

// A JavaScript string may hold a lone UTF-16 surrogate; JSON text carries it as an
// escape that UTF-8 cannot hold. The call is still a call: its argument is refused.
TEST_F(BridgeTest, ALoneSurrogateIsAnArgumentError) {
  app.manage(std::make_shared<Counter>());
  const std::string key = "0123456789abcdefghij";
  auto message = [&](std::string cmd, std::string args) {
    return R"({"key":")" + key + R"(","cmd":")" + cmd + R"(","args":)" + args + "}";
  };
  const std::string reason = "invalid unicode code point: a lone surrogate in a string, expected valid Unicode text";
  struct Case {
    std::string args;
    std::string arg;  // the argument named in the refusal
  } cases[] = {
      {R"({"text":"a\udc00b"})", "text"},
      {R"({"text":"ends high \ud800"})", "text"},
      {R"({"text":"\ud800\u0041"})", "text"},
      {R"({"other":1,"text":{"deep":["ok","\udfff"]}})", "text"},
      {R"({"te\ud83dxt":"value"})", "te\ufffdxt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The parse succeeds and records the fault instead of failing, so the call can still be
    // answered as a call.
    auto parsed = shell::parse_ipc_text(message("plugin:counter|echo", c.args), key);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->arg_fault);
    shell::Bridge bridge(app, app.plugins_, &grants, "app://localhost");
    // The fault names the top-level argument even when the surrogate sits deeper inside it; a
    // surrogate in a key leaves that key with U+FFFD in its place.
    EXPECT_EQ(parsed->arg_fault->key, c.arg);
    std::optional<shell::CommandReply> answer;
    bridge.refuse_argument({parsed->plugin, parsed->command, parsed->args, "main", "app://localhost"},
                           parsed->arg_fault->key, parsed->arg_fault->reason,
                           [&](shell::CommandReply r) { answer = std::move(r); });
    // refuse_argument answers through the callback before it returns, so the answer is already set
    // here.
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "invalid args `" + c.arg + "` for command `echo`: " + reason);
  }

  // A proper pair is a character like any other.
  auto pair = shell::parse_ipc_text(message("plugin:counter|echo", R"({"text":"\ud83c\udfb5"})"), key);
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->arg_fault);
  EXPECT_EQ(pair->args["text"], "\U0001F3B5");
  // The refusal still comes after the permission check.
  std::optional<shell::CommandReply> refused;
  // Window "other" holds no grant for echo, so the permission refusal comes out instead of the
  // argument fault.
  shell::Bridge(app, app.plugins_, &grants, "app://localhost")
      .refuse_argument({"counter", "echo", Json::object(), "other", "app://localhost"}, "text", reason,
                       [&](shell::CommandReply r) { refused = std::move(r); });
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "Command plugin:counter|echo not allowed by ACL");
  // Outside the arguments it only spoils the name: the command is not found.
  auto in_name = shell::parse_ipc_text(message("plugin:counter|ec\\udc00ho", "{}"), key);
  ASSERT_TRUE(in_name);
  EXPECT_FALSE(in_name->arg_fault);
  // The bad escape in the command name becomes U+FFFD, so parsing succeeds and only the later
  // lookup fails.
  EXPECT_EQ(in_name->command, "ec\ufffdho");
  // Text that is not JSON at all stays a broken message.
  EXPECT_FALSE(shell::parse_ipc_text(R"({"key":"x",)", key));
  // The string is never closed after the high surrogate escape, so the text is not JSON and the
  // whole message is refused.
  EXPECT_FALSE(shell::parse_ipc_text("\"\\ud800", key));
}

TEST_F(BridgeTest, RefusesWhatTheGrantDoesNotHold) {
  app.manage(std::make_shared<Counter>());
  const std::string acl = "Command plugin:counter|add not allowed by ACL";
  // A grant holds only for its window and for the bridge's own origin; another origin and "null"
  // are refused alike.
  EXPECT_EQ(call("add", {{"by", 1}}, "other").error(), acl);
  EXPECT_EQ(call("add", {{"by", 1}}, "main", "http://127.0.0.1:8000").error(), acl);
  EXPECT_EQ(call("add", {{"by", 1}}, "main", "null").error(), acl);
  // An entry in denied overrides the window's allowance of the same command.
  grants.denied.insert("plugin:counter|add");
  EXPECT_EQ(call("add", {{"by", 1}}).error(), acl);
  // All four refusals came before dispatch, so the counter never moved.
  EXPECT_EQ(app.try_state<Counter>()->value, 0);
}

TEST_F(BridgeTest, UnknownCommandsAndFaultsBecomeErrors) {
  EXPECT_EQ(call("missing", Json::object()).error(), "command missing not found");
  EXPECT_EQ(call("here", Json::object(), "main", "app://localhost", "nothing").error(), "plugin nothing not found");
  EXPECT_EQ(call("throws", Json::object()).error(), "boom");
}

// `levels` arrays one inside the other around a number, as JSON text.
std::string nested_text(std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// A value nested that deep, made without a recursive copy.
Json nested(std::size_t levels) { return Json::parse(nested_text(levels)); }

// A page can send an argument nested tens of thousands deep. Every walk over it (the
// command's own reading, the error's echo, the size taken) would recurse to the
// stack's end: such a call is refused by the argument's name before dispatch, and the
// bridge answers on.
TEST_F(BridgeTest, ArgumentsNestedTooDeepAreRefusedBeforeDispatch) {
  app.manage(std::make_shared<Counter>());
  const std::string key = "0123456789abcdefghij";
  // Depth 128 passes and 129 is the first refused; the larger depths check that the refusal itself
  // takes any depth.
  const std::string deep = "nested more than 128 levels deep";
  for (const char* command : {"refuse", "refuse_later", "refuse_awaited"})
    grants.allowed_by_window["main"].insert(std::string("plugin:counter|") + command);
  // One bridge serves every deep call below, so its later answers show it came through each of
  // them.
  shell::Bridge bridge(app, app.plugins_, &grants, "app://localhost");

  for (std::size_t levels : {129, 20'000, 100'000}) {
    SCOPED_TRACE(levels);
    // As the window reads it: the text parsed, the argument named, nothing copied.
    for (const char* command : {"refuse", "refuse_later", "refuse_awaited"}) {
      // "short" comes before "path", so the fault must name the offending argument, not just the
      // first one.
      auto parsed = shell::parse_ipc_text(R"({"key":")" + key + R"(","cmd":"plugin:counter|)" + command +
                                              R"(","args":{"short":1,"path":)" + nested_text(levels) + "}}",
                                          key);
      ASSERT_TRUE(parsed) << parsed.error();
      ASSERT_TRUE(parsed->arg_fault);
      EXPECT_EQ(parsed->arg_fault->key, "path");
      EXPECT_EQ(parsed->arg_fault->reason, deep);
      std::optional<shell::CommandReply> answer;
      bridge.refuse_argument({parsed->plugin, parsed->command, parsed->args, "main", "app://localhost"},
                             parsed->arg_fault->key, parsed->arg_fault->reason,
                             [&](shell::CommandReply r) { answer = std::move(r); });
      ASSERT_TRUE(answer && !*answer);
      EXPECT_EQ(answer->error(), "invalid args `path` for command `" + std::string(command) + "`: " + deep);
      // Handed to the bridge as a value: refused the same way, on every road.
      EXPECT_EQ(call(command, {{"short", 1}, {"path", nested(levels)}}).error(),
                "invalid args `path` for command `" + std::string(command) + "`: " + deep);
    }
    // Arguments that are no object are refused whole (they are a level themselves).
    EXPECT_EQ(call("refuse", nested(levels + 1)).error(), "invalid args for command `refuse`: " + deep);
    EXPECT_EQ(shell::parse_ipc_text(R"({"key":")" + key + R"(","cmd":"plugin:counter|refuse","args":)" +
                                        nested_text(levels + 1) + "}",
                                    key)
                  .error(),
              "invalid IPC message: arguments " + deep);
    // The permission check still comes first.
    EXPECT_EQ(call("refuse", {{"path", nested(levels)}}, "other").error(),
              "Command plugin:counter|refuse not allowed by ACL");
    // The counter is managed once and gains 1 per round of the loop, so the answers go 1, 2, 3 and
    // show the bridge still dispatches after each deep refusal.
    EXPECT_EQ(call("add", {{"by", 1}}), Json(levels == 129 ? 1 : levels == 20'000 ? 2 : 3));
  }
  // 128 levels is an argument like any other: the command runs, and its echo is whole.
  EXPECT_EQ(call("refuse", {{"path", nested(128)}}).error(), "cannot use {\"path\":" + nested_text(128) + "}");

  // The walks themselves take any depth.
  const Json deepest = nested(100'000);
  Json error = nested(100'000);
  // The cut walks an error as deep as the arguments, 100,000 levels, and must return without
  // exhausting the stack.
  shell::cut_echoed_arguments(error, deepest);
  EXPECT_EQ(shell::approx_json_bytes(deepest), 300'008u);
  // The 100,000 array levels count as depth 100,000: deeper than 99,999 but not deeper than
  // 100,000.
  EXPECT_TRUE(shell::nested_deeper_than(deepest, 99'999));
  EXPECT_FALSE(shell::nested_deeper_than(deepest, 100'000));
}

}  // namespace
