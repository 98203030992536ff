// The hand-written JSON writer must produce exactly the text the JSON library writes
// (compact, replacement of invalid UTF-8), since the page parses either.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/ipc.hpp"
#include "shell/json_writer.hpp"

namespace {

using shell::Json;

std::string written(std::string_view text, shell::JsonForm form = shell::JsonForm::Utf8) {
  std::string out = "x";  // appends after what is there
  shell::append_json_string(out, text, form);
  return out.substr(1);
}

bool all_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; });
}

TEST(JsonWriter, StringsMatchTheJsonLibrary) {
  const std::vector<std::string> cases = {
      "",
      "plain ascii long enough for whole words",
      "quote \" and backslash \\ and slash /",
      std::string("nul \0 inside", 12),
      "\x01\x02\x03\x04\x05\x06\x07\b\t\n\x0b\f\r\x0e\x0f\x10\x1f",
      "\x7f delete stays",
      "Élan – Ünïcode ♫ 𝄞 日本語",
      "eight\"byt",           // escape at the end of a whole chunk
      "12345678\\",           // escape right after a chunk
      "abcdefg\xc3\xa9xyz",   // two-byte sequence across a chunk boundary
      "bad \xff byte",
      "lone continuation \x80 here",
      "truncated \xe2\x82",
      "truncated at end \xf0\x9f\x8e",
      "overlong \xc0\xaf slash",
      "surrogate \xed\xa0\x80 half",
      "above max \xf4\x90\x80\x80",
      "\xe2\x28\xa1 rejected second byte",
      "mixed \xff\"\n\xc3\xa9",
      "emoji \xf0\x9f\x8e\xb5\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd and U+FFFF \xef\xbf\xbf, U+10FFFF \xf4\x8f\xbf\xbf",
      "line separators \xe2\x80\xa8\xe2\x80\xa9 and \xc2\x80\xc2\x9f C1 controls",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",  // only non-ASCII, shorter than a chunk
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
    const std::string utf8 = written(text);
    EXPECT_EQ(utf8, shell::dump_json(Json(text)));
    // The page's form: ASCII only, read back to the same value.
    const std::string ascii = written(text, shell::JsonForm::Ascii);
    EXPECT_TRUE(all_ascii(ascii)) << ascii;
    EXPECT_EQ(Json::parse(ascii), Json::parse(utf8));
  }
}

TEST(JsonWriter, NumbersListsAndNull) {
  std::string out;
  shell::append_json_uint(out, 0);
  out += ',';
  shell::append_json_uint(out, 18446744073709551615ULL);
  out += ',';
  shell::append_json_uint(out, std::optional<std::uint64_t>());
  out += ',';
  const std::vector<std::string> list = {"a", "b\"", ""};
  shell::append_json_strings(out, list);
  out += ',';
  shell::append_json_strings(out, {});
  out += ',';
  shell::append_json_bool(out, true);
  EXPECT_EQ(out, R"(0,18446744073709551615,null,["a","b\"",""],[],true)");
}

TEST(JsonWriter, ReplyEnvelopeCarriesTextAsItStands) {
  EXPECT_EQ(shell::ipc_reply_text(shell::JsonText(R"([{"a":1}])")), R"({"ok":true,"value":[{"a":1}]})");
  EXPECT_EQ(shell::ipc_reply_text(Json{{"b", nullptr}}), R"({"ok":true,"value":{"b":null}})");
  EXPECT_EQ(shell::ipc_reply_text(std::unexpected(Json("bad \xff"))), R"({"ok":false,"error":"bad )"
                                                                       "\xef\xbf\xbd\"}");
  // The same text as the envelope value written whole.
  const Json value = {{"x", {1, "two", nullptr}}};
  EXPECT_EQ(shell::ipc_reply_text(value), shell::dump_json(shell::ipc_reply(value)));
}

TEST(JsonWriter, PageReplyIsAsciiAndReadsBackTheSame) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"(["plain",1])", R"(["plain",1])"},
      {"[\"caf\xc3\xa9 c\xc5\x93ur\"]", R"(["caf\u00e9 c\u0153ur"])"},
      {"[\"\xe6\x97\xa5\xf0\x9f\x8e\xb5\"]", R"(["\u65e5\ud83c\udfb5"])"},
      {"[\"a\xff" "b\"]", R"(["a\ufffdb"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::ascii_json(c.in), c.out) << c.in;

  const Json value = {{"title", "Ma\xc3\xb1" "ana \xe2\x80\xa8 \xf0\x9f\x8e\xb5 \"q\" \\"}, {"n", {1, nullptr}}};
  const std::string text = shell::page_reply_text(shell::JsonText(shell::dump_json(value)));
  EXPECT_TRUE(all_ascii(text));
  EXPECT_EQ(Json::parse(text), shell::ipc_reply(value));
  // Text written in the ASCII form already goes out as it stands, inside the envelope.
  const std::string ascii = value.dump(-1, ' ', true);
  EXPECT_EQ(shell::page_reply_text(shell::JsonText(ascii, shell::JsonForm::Ascii)),
            R"({"ok":true,"value":)" + ascii + "}");
  EXPECT_EQ(shell::page_reply_text(shell::JsonText(ascii, shell::JsonForm::Ascii)), text);
}

}  // namespace
