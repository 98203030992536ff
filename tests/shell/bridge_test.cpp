// The command bridge without a display: invoke-key check, message parsing, permission
// check, dispatch and the shell's own refusal texts.
#include <gtest/gtest.h>

#include "shell/bridge.hpp"
#include "shell/ipc.hpp"
#include "shell/z85.hpp"
#include "support/fake_app.hpp"

namespace {

using shell::Json;
using sonavel::testing::FakeApp;

struct Counter {
  int value = 0;
};

shell::Plugin counter_plugin() {
  shell::Plugin p;
  p.name = "counter";
  p.commands["add"] = {shell::CommandMode::Sync, [](shell::Invocation& inv) -> shell::InvokeResult {
    auto counter = inv.state<Counter>("counter");
    if (!counter) return std::unexpected(counter.error());
    auto by = inv.arg<int>("by");
    if (!by) return std::unexpected(by.error());
    (*counter)->value += *by;
    return Json((*counter)->value);
  }};
  p.commands["echo"] = {shell::CommandMode::Async, [](shell::Invocation& inv) -> shell::InvokeResult {
    auto text = inv.arg<std::optional<std::string>>("text");
    if (!text) return std::unexpected(text.error());
    return Json(text->value_or("nothing"));
  }};
  p.commands["throws"] = {shell::CommandMode::Async, [](shell::Invocation&) -> shell::InvokeResult {
    throw std::runtime_error("boom");
  }};
  return p;
}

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
  EXPECT_FALSE(shell::z85_encode(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(shell::z85_decode("Hell"));
  EXPECT_FALSE(shell::z85_decode("Hello Worl"));  // blank is outside the alphabet
  EXPECT_FALSE(shell::z85_decode("#####"));       // above 2^32
}

TEST(IpcMessage, ChecksTheKeyAndTheCommandForm) {
  const std::string key = "0123456789abcdefghij";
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
      EXPECT_EQ(call->args, Json::object());
    } else {
      ASSERT_FALSE(call) << c.message.dump();
      EXPECT_EQ(call.error(), c.error) << c.message.dump();
    }
  }
}

TEST(IpcMessage, RepliesAndOrigins) {
  EXPECT_EQ(shell::ipc_reply(Json(3)), (Json{{"ok", true}, {"value", 3}}));
  EXPECT_EQ(shell::ipc_reply(std::unexpected(Json("bad"))), (Json{{"ok", false}, {"error", "bad"}}));
  EXPECT_EQ(shell::origin_of("app://localhost/index.html#/library"), "app://localhost");
  EXPECT_EQ(shell::origin_of("HTTP://Example.org:8080/x?y"), "http://example.org:8080");
  EXPECT_EQ(shell::origin_of("http://user@evil.example/"), "http://evil.example");
  EXPECT_EQ(shell::origin_of("about:blank"), "null");
  EXPECT_EQ(shell::origin_of("file:///tmp/x.html"), "null");
  EXPECT_EQ(shell::origin_of(""), "null");
}

TEST(IpcMessage, EventScriptSurvivesInvalidUtf8) {
  auto script = shell::event_dispatch_script("Evt", Json(std::string("a\xff")));
  EXPECT_EQ(script, "window.__SONAVEL_EVENT__ && window.__SONAVEL_EVENT__(\"Evt\", \"a\xEF\xBF\xBD\");");
  auto bridge = shell::bridge_script("k\"ey");
  EXPECT_NE(bridge.find("var key = \"k\\\"ey\";"), std::string::npos);
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    app.add_plugin(counter_plugin());
    grants.allowed_by_window["main"] = {"plugin:counter|add", "plugin:counter|echo", "plugin:counter|throws",
                                        "plugin:counter|missing", "plugin:nothing|here"};
  }
  shell::InvokeResult call(std::string command, Json args, std::string window = "main",
                           std::string origin = "app://localhost", std::string plugin = "counter") {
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
  auto wrong_type = call("add", {{"by", "two"}});
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(wrong_type.error().get<std::string>().starts_with("invalid args `by` for command `add`: "));
  EXPECT_EQ(counter->value, 0);

  EXPECT_EQ(call("add", {{"by", 2}}), Json(2));
  EXPECT_EQ(call("echo", Json::object()), Json("nothing"));
  EXPECT_EQ(call("echo", {{"text", "hi"}}), Json("hi"));
}

TEST_F(BridgeTest, RefusesWhatTheGrantDoesNotHold) {
  app.manage(std::make_shared<Counter>());
  const std::string acl = "Command plugin:counter|add not allowed by ACL";
  EXPECT_EQ(call("add", {{"by", 1}}, "other").error(), acl);
  EXPECT_EQ(call("add", {{"by", 1}}, "main", "http://127.0.0.1:8000").error(), acl);
  EXPECT_EQ(call("add", {{"by", 1}}, "main", "null").error(), acl);
  grants.denied.insert("plugin:counter|add");
  EXPECT_EQ(call("add", {{"by", 1}}).error(), acl);
  EXPECT_EQ(app.try_state<Counter>()->value, 0);
}

TEST_F(BridgeTest, UnknownCommandsAndFaultsBecomeErrors) {
  EXPECT_EQ(call("missing", Json::object()).error(), "command missing not found");
  EXPECT_EQ(call("here", Json::object(), "main", "app://localhost", "nothing").error(), "plugin nothing not found");
  EXPECT_EQ(call("throws", Json::object()).error(), "boom");
}

}  // namespace
