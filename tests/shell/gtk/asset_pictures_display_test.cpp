// What the asset protocol holds for the pictures a page asks for: many large pictures
// at once are all answered within the pool of bytes, and a picture the page drops
// gives its room back without being read. Needs a display: CTest runs this suite
// under its own X server and bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "asset_page.hpp"
#include "shell/asset_scope.hpp"
#include "support/peak_memory.hpp"
#include "support/picture_fixtures.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using sonavel::testing::run_until;
namespace fs = std::filesystem;

class AssetPictures : public sonavel::testing::AssetPage {
 protected:
  // `count` names of one picture of kMaxPictureBytes (hard links: each its own URL, so
  // nothing is shared between the loads): a PNG whose header declares 1000 × 1000
  // pixels, made that long with a hole, so it takes no disk.
  std::vector<std::string> large_pictures(int count) {
    const fs::path first = dir_.write("Albums/0/cover.png", sonavel::testing::png_claiming(1000, 1000));
    fs::resize_file(first, shell::kMaxPictureBytes);
    std::vector<std::string> urls{shell::asset_url(first)};
    for (int i = 1; i < count; ++i) {
      const fs::path name = dir_ / "Albums" / std::to_string(i) / "cover.png";
      fs::create_directories(name.parent_path());
      fs::create_hard_link(first, name);
      urls.push_back(shell::asset_url(name));
    }
    return urls;
  }

  // The number `expression` gives in `view`'s page.
  static int page_number(WebKitWebView* view, const char* expression) {
    Call call;
    start_call(view, (std::string("return ") + expression + ";").c_str(), nullptr, &call);
    run_until([&] { return call.done; });
    return call.failed ? -1 : std::atoi(call.text.c_str());
  }

  static std::string json_list(const std::vector<std::string>& texts) { return shell::Json(texts).dump(); }

  // Waits until the pool holds nothing and nobody waits for it.
  bool pool_empties() {
    return run_until([&] { return pictures_.room->held() == 0 && pictures_.room->waiting() == 0; }, 30s);
  }

  sonavel::testing::TempDir dir_;
};

// 50 pictures of 32 MiB asked for at once (an artist page of large covers, at its
// worst): every one is answered, and the program holds no more for them at once than
// the pool and 100 MB (the web view's own buffers). Every fifth is read whole (at the
// pictures' pace 32 MiB take half a second); the others are let go once their first
// bytes have come, as a page that goes on does.
TEST_F(AssetPictures, FiftyLargePicturesAtOnceAreAllAnsweredWithinThePool) {
  const auto urls = large_pictures(50);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "urls", "s", json_list(urls).c_str());
  ASSERT_TRUE(sonavel::testing::reset_peak_memory());
  const std::int64_t before = sonavel::testing::resident_memory();
  bool failed = false;
  const std::string text = call_page(R"(
        const answers = await Promise.all(JSON.parse(urls).map(async (url, i) => {
          try {
            const response = await fetch(url);
            const reader = response.body.getReader();
            let length = 0;
            for (;;) {
              const { done, value } = await reader.read();
              if (done) break;
              if (length === 0 && i % 5 !== 0) {
                await reader.cancel();
                return response.status + " " + String.fromCharCode(...value.subarray(1, 4));
              }
              length += value.length;
            }
            return response.status + " " + length;
          } catch (error) {
            return String(error);
          }
        }));
        return JSON.stringify(answers);)",
      g_variant_dict_end(&args), "50 pictures", &failed, 240s);
  const std::int64_t grown = sonavel::testing::peak_memory() - before;
  std::printf("the program grew by %lld MiB at its peak\n", static_cast<long long>(grown >> 20));
  ASSERT_FALSE(failed) << text;
  const auto answers = shell::Json::parse(text);
  ASSERT_EQ(answers.size(), urls.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].get<std::string>(), i % 5 == 0 ? "200 " + std::to_string(shell::kMaxPictureBytes) : "200 PNG")
        << "picture " << i;
  }
  EXPECT_LE(grown, static_cast<std::int64_t>(pictures_.room->capacity()) + (100 << 20))
      << "the program grew by " << (grown >> 20) << " MiB at its peak";
  EXPECT_TRUE(pool_empties()) << pictures_.room->held() << " bytes held, " << pictures_.room->waiting() << " waiting";
}

// The page asks for 20 pictures of 32 MiB (more than the pool holds at once) and drops
// them: an aborted fetch, a page left for another, a web view destroyed. What waits
// for room is never read, the room held comes back, and a later picture is answered.
TEST_F(AssetPictures, ADroppedPictureGivesItsRoomBackUnread) {
  const auto urls = large_pictures(20);
  const std::string real = sonavel::testing::make_picture("png", 300, 300);
  const fs::path later = dir_.write("Later/cover.png", real);
  GVariantDict args;
  enum class Drop { Abort, Leave, Destroy };
  struct Case {
    const char* name;
    Drop drop;
    const char* start;  // starts the loads of `urls` and comes back at once
  };
  const char* fetches = R"(
      window.answered = 0;
      window.aborts = JSON.parse(urls).map((url) => {
        const abort = new AbortController();
        fetch(url, { signal: abort.signal }).then((r) => (++window.answered, r.arrayBuffer())).catch(() => {});
        return abort;
      });)";
  const char* images = R"(
      for (const url of JSON.parse(urls)) {
        const image = new Image();
        image.src = url;
        document.body.append(image);
      })";
  for (const auto& c : std::initializer_list<Case>{
           {"fetches aborted", Drop::Abort, fetches},
           {"images of a page left for another", Drop::Leave, images},
           {"fetches of a web view destroyed", Drop::Destroy, fetches},
       }) {
    SCOPED_TRACE(c.name);
    const std::uint64_t read_before = sonavel::testing::bytes_read_by_process();
    WebKitWebView* view = open_view();
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "urls", "s", json_list(urls).c_str());
    Call started;
    start_call(view, c.start, g_variant_dict_end(&args), &started);
    ASSERT_TRUE(run_until([&] { return started.done; })) << "the loads did not start";
    ASSERT_FALSE(started.failed) << started.text;
    // Most of them wait for room, while the first bodies are on their way (a body of
    // 32 MiB takes half a second at the pictures' pace).
    EXPECT_TRUE(run_until([&] { return pictures_.room->waiting() >= 10; }, 30s)) << pictures_.room->waiting() << " waiting";
    if (c.start == fetches) {
      EXPECT_TRUE(run_until([&] { return page_number(view, "window.answered") > 0; }, 30s)) << "no answer";
    } else {
      run_until([] { return false; }, 200ms);
    }
    switch (c.drop) {
      case Drop::Abort: {
        Call aborted;
        start_call(view, "for (const abort of window.aborts) abort.abort();", nullptr, &aborted);
        EXPECT_TRUE(run_until([&] { return aborted.done; }));
        break;
      }
      case Drop::Leave:
        load_page(view);
        break;
      case Drop::Destroy:
        close_view(view);
        break;
    }
    EXPECT_TRUE(pool_empties()) << pictures_.room->held() << " bytes held, " << pictures_.room->waiting() << " waiting";
    // What was let in before the drop may have been read; the rest never is.
    const std::uint64_t read = sonavel::testing::bytes_read_by_process() - read_before;
    EXPECT_LT(read, 6 * shell::kMaxPictureBytes) << (read >> 20) << " MiB read";
    if (view) close_view(view);

    const sonavel::testing::Answer answer = fetch(later);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == real) << "the bytes differ";
    EXPECT_TRUE(pool_empties());
  }
}

}  // namespace
