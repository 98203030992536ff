// Replies kept out of band for the page's extension: the sealed memory file, the
// one-time ids and the choice between the reply and the out-of-band road.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/bridge.hpp"
#include "shell/bulk.hpp"
#include "shell/ipc.hpp"
#include "shell/memory.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::BulkStore;
using shell::Json;
using shell::SealedText;

// What the extension does with a payload: map the text and its NUL.
std::string read_back(const SealedText& payload) {
  void* p = mmap(nullptr, payload.size() + 1, PROT_READ, MAP_SHARED, payload.fd(), 0);
  EXPECT_NE(p, MAP_FAILED);
  const char* text = static_cast<const char*>(p);
  EXPECT_EQ(text[payload.size()], '\0');
  std::string out(text, payload.size());
  munmap(p, payload.size() + 1);
  return out;
}

SealedText sealed(std::string_view text) {
  auto payload = SealedText::make(text);
  EXPECT_TRUE(payload) << payload.error();
  return std::move(*payload);
}

TEST(SealedText, HoldsTheTextAndItsNulAndCannotBeChanged) {
  SealedText payload = sealed(R"(["Été","夏"])");
  EXPECT_EQ(read_back(payload), R"(["Été","夏"])");
  // Neither written to nor resized by whoever holds the descriptor.
  EXPECT_EQ(pwrite(payload.fd(), "x", 1, 0), -1);
  EXPECT_NE(ftruncate(payload.fd(), 1), 0);
  EXPECT_EQ(mmap(nullptr, 4, PROT_WRITE, MAP_SHARED, payload.fd(), 0), MAP_FAILED);
  EXPECT_EQ(fcntl(payload.fd(), F_GET_SEALS) & F_SEAL_SEAL, F_SEAL_SEAL);
}

TEST(BulkStore, AnIdFetchesItsPayloadOnceAndNothingElse) {
  BulkStore store;
  const std::string a = store.put(sealed("[1]"));
  const std::string b = store.put(sealed("[2]"));
  EXPECT_NE(a, b);
  EXPECT_FALSE(store.take("").has_value());
  EXPECT_FALSE(store.take(a + "x").has_value());
  auto first = store.take(b);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_back(*first), "[2]");
  auto again = store.take(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), shell::kBulkRefusedText);
  EXPECT_EQ(store.size(), 1u);
  store.clear();
  EXPECT_FALSE(store.take(a).has_value());
}

TEST(BulkStore, APayloadNeverFetchedExpires) {
  BulkStore store;
  const auto made = BulkStore::Clock::now();
  const std::string old = store.put(sealed("[1]"), made);
  const std::string fresh = store.put(sealed("[2]"), made + shell::kBulkPayloadLifetime / 2);
  EXPECT_FALSE(store.take(old, made + shell::kBulkPayloadLifetime).has_value());
  EXPECT_TRUE(store.take(fresh, made + shell::kBulkPayloadLifetime).has_value());
  store.put(sealed("[3]"), made);
  store.expire(made + shell::kBulkPayloadLifetime);
  EXPECT_EQ(store.size(), 0u);
}

// Files opened for the page's extension: each id good once; one not taken is closed
// when its time is up or when newer ones push it out.
bool open_descriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

shell::OpenedFile opened_file(const std::filesystem::path& path) {
  auto opened = shell::OpenedFile::open(path);
  EXPECT_TRUE(opened) << opened.error().text();
  return std::move(*opened);
}

TEST(FileStore, AFileIsTakenOnceAndOneNotTakenIsClosedInTime) {
  sonavel::testing::TempDir dir;
  const auto song = dir.write("song.mp3", "ID3 and frames");
  shell::FileStore store(shell::kBulkPayloadLifetime, shell::kOpenedFilesPerWindow);
  const auto made = shell::FileStore::Clock::now();

  const std::string id = store.put(opened_file(song), made);
  auto taken = store.take(id, made);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 14u);
  EXPECT_FALSE(store.take(id, made).has_value());

  auto untaken = opened_file(song);
  const int fd = untaken.fd();
  const std::string late = store.put(std::move(untaken), made);
  store.expire(made + shell::kBulkPayloadLifetime - std::chrono::seconds(1));
  EXPECT_TRUE(open_descriptor(fd));
  store.expire(made + shell::kBulkPayloadLifetime);
  EXPECT_FALSE(open_descriptor(fd));
  EXPECT_FALSE(store.take(late, made).has_value());
}

TEST(FileStore, NewFilesBeyondTheCapacityCloseTheOldest) {
  sonavel::testing::TempDir dir;
  const auto song = dir.write("song.mp3", "ID3 and frames");
  shell::FileStore store(shell::kBulkPayloadLifetime, shell::kOpenedFilesPerWindow);
  const auto now = shell::FileStore::Clock::now();
  std::vector<std::pair<std::string, int>> kept;  // id, descriptor
  for (std::size_t i = 0; i < shell::kOpenedFilesPerWindow + 2; ++i) {
    SCOPED_TRACE(i);
    auto file = opened_file(song);
    const int fd = file.fd();
    kept.emplace_back(store.put(std::move(file), now), fd);  // one clock reading for all: the order decides
    // Looked at before the next open, which may get the closed descriptor's number.
    if (i >= shell::kOpenedFilesPerWindow) {
      EXPECT_FALSE(open_descriptor(kept[i - shell::kOpenedFilesPerWindow].second));
    }
  }
  EXPECT_EQ(store.size(), shell::kOpenedFilesPerWindow);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store.take(kept[i].first, now).has_value(), i >= 2);
  }
}

// The value the page reads from the reply text, whichever road it took.
Json value_read(const std::string& reply, BulkStore& store) {
  Json envelope = Json::parse(reply);
  EXPECT_EQ(envelope["ok"], true);
  if (!envelope.contains("bulk")) return envelope["value"];
  auto payload = store.take(envelope["bulk"].get<std::string>());
  EXPECT_TRUE(payload);
  return Json::parse(read_back(*payload));
}

TEST(PageReplyText, LargeValuesGoOutOfBandAndReadTheSame) {
  const Json value = Json::array({"ASCII", "Ünïcödé", "東京", "🎵", std::string("bad \xff byte")});
  for (const bool ready_text : {false, true}) {
    for (const std::size_t min : {std::size_t{0}, std::size_t{1} << 20}) {
      auto reply = [&]() -> shell::CommandReply {
        if (ready_text) return shell::JsonText(shell::dump_json(value));
        return value;
      };
      BulkStore store;
      const std::string inline_text = shell::page_reply_text(reply());
      const std::string text = shell::page_reply_text(reply(), store, min);
      SCOPED_TRACE(text);
      if (min == 0) {
        EXPECT_TRUE(text.starts_with(R"({"ok":true,"bulk":")"));
        EXPECT_EQ(store.size(), 1u);
        // The payload is the very text the reply would have carried.
        auto id = Json::parse(text)["bulk"].get<std::string>();
        auto payload = store.take(id);
        ASSERT_TRUE(payload);
        EXPECT_EQ(R"({"ok":true,"value":)" + read_back(*payload) + "}", inline_text);
      } else {
        EXPECT_EQ(text, inline_text);
        EXPECT_EQ(value_read(text, store), Json::parse(inline_text)["value"]);
      }
    }
  }
}

// A packed value stays marked for the page: in the reply's envelope, or on the payload
// fetched out of band (which the extension unpacks).
TEST(PageReplyText, PackedValuesAreMarkedOnBothRoads) {
  const std::string packed = R"({"keys":["a"],"shared":[0],"rows":[[0]],"texts":["x"]})";
  for (const std::size_t min : {std::size_t{0}, std::size_t{1} << 20}) {
    BulkStore store;
    const std::string text = shell::page_reply_text(shell::JsonText::packed(packed), store, min);
    SCOPED_TRACE(text);
    const Json envelope = Json::parse(text);
    if (min == 0) {
      EXPECT_FALSE(envelope.contains("packed"));
      auto payload = store.take(envelope["bulk"].get<std::string>());
      ASSERT_TRUE(payload);
      EXPECT_TRUE(payload->packed());
      EXPECT_EQ(read_back(*payload), packed);
    } else {
      EXPECT_EQ(envelope["packed"], true);
      EXPECT_EQ(envelope["value"], Json::parse(packed));
    }
  }
  EXPECT_EQ(shell::page_reply_text(shell::JsonText::packed(packed)), R"({"ok":true,"packed":true,"value":)" + packed + "}");
  // Text that is not packed carries no mark.
  EXPECT_FALSE(Json::parse(shell::page_reply_text(shell::JsonText(packed, shell::JsonForm::Ascii))).contains("packed"));
}

TEST(PageReplyText, ErrorsAlwaysComeInTheReply) {
  BulkStore store;
  const std::string text = shell::page_reply_text(std::unexpected(Json("Playlist not found")), store, 0);
  EXPECT_EQ(text, R"({"ok":false,"error":"Playlist not found"})");
  EXPECT_EQ(store.size(), 0u);
}

// A reply whose value goes out of band leaves as a tiny envelope, but the value took
// as much memory as any: the trim after the call is keyed on the value, whichever way
// the command runs (a coroutine like the library's, or a blocking one).
TEST(PageAnswer, ALargeValueSentOutOfBandIsFollowedByATrim) {
  const std::string large(shell::kLargeCallBytes, 'x');
  shell::Plugin p;
  p.name = "big";
  p.commands["awaited"] = shell::Command(
      [&large](shell::Invocation&) -> boost::asio::awaitable<shell::CommandReply> {
        co_return shell::JsonText("\"" + large + "\"", shell::JsonForm::Ascii);
      });
  p.commands["blocking"] = {shell::CommandMode::Async, [&large](shell::Invocation&) -> shell::CommandReply {
                              return shell::JsonText("\"" + large + "\"", shell::JsonForm::Ascii);
                            }};
  sonavel::testing::FakeApp app;
  app.add_plugin(p);
  shell::Bridge bridge(app, app.plugins_, nullptr, "app://localhost");
  auto store = std::make_shared<BulkStore>();
  for (const char* command : {"awaited", "blocking"}) {
    SCOPED_TRACE(command);
    const auto trims = shell::trims_made();
    std::promise<std::string> answer;
    bridge.invoke({"big", command, Json::object(), "main", "app://localhost", true},
                  shell::page_answer(store, 1 << 20, [&answer](std::string text) { answer.set_value(std::move(text)); }));
    const std::string text = answer.get_future().get();
    EXPECT_LT(text.size(), 100u) << text;
    ASSERT_TRUE(Json::parse(text).contains("bulk"));
    // The trim follows the answer on the command's thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shell::trims_made() == trims && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(shell::trims_made(), trims + 1);
  }
}

TEST(ParseIpcMessage, ReadsWhetherThePageCanFetchOutOfBand) {
  const std::string key = "k";
  auto parse = [&](Json extra) {
    Json message = {{"key", key}, {"cmd", "plugin:database|get_all_tracks"}};
    message.update(extra);
    return shell::parse_ipc_message(message, key);
  };
  EXPECT_FALSE(parse(Json::object())->bulk);
  EXPECT_TRUE(parse({{"bulk", true}})->bulk);
  EXPECT_FALSE(parse({{"bulk", "yes"}})->bulk);
  EXPECT_FALSE(parse({{"bulk", false}})->bulk);
}

}  // namespace
