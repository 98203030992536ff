// Covers judged as the web view decodes them: an animation by its pixels times its
// frames, a GIF's blocks walked however large, AVIF by its own boxes; in the folder and
// in the tag alike.
#include <gtest/gtest.h>

#include "libs/track/cover.hpp"
#include "plugins/cover.hpp"
#include "support/audio_fixtures.hpp"
#include "support/fake_app.hpp"
#include "support/picture_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using shell::Json;

TEST(CoverFrames, AnimationsXmpAndAvifAreJudgedAsTheWebViewDecodesThem) {
  testing::FakeApp app;
  app.add_plugin(plugins::cover_plugin());
  testing::TempDir dir;
  const auto cover = [&](const std::filesystem::path& path) {
    return app.invoke("cover", "get_cover", {{"path", path.string()}}).value();
  };
  struct Case {
    std::string name;
    std::string file;  // its name in the folder; the tag says its type by its extension
    std::string bytes;
    bool cover;
  };
  for (const auto& c : std::vector<Case>{
           // 4.6 KB: 200 frames of one pixel on an 8000 × 8000 screen, each a bitmap of
           // 256 MB to the web view.
           {"frames", "cover.gif", testing::gif_animation_claiming(8000, 8000, 200), false},
           {"animation", "cover.gif", testing::make_animation("gif", 500, 500, 20), true},
           {"xmp", "folder.gif", testing::gif_with_xmp(testing::make_picture("gif", 600, 600), 86 * 1024), true},
           // An AVIF under a JPEG's name: the web view tells it by its bytes.
           {"avif", "cover.jpg", testing::make_avif(600, 600), true},
       }) {
    SCOPED_TRACE(c.name);
    // In the folder, alone.
    const auto beside = testing::make_audio(dir / c.name / "folder/song.mp3");
    const auto image = dir.write(c.name + "/folder/" + c.file, c.bytes);
    EXPECT_EQ(cover(beside), c.cover ? Json(image.string()) : Json(nullptr));
    // In the tag.
    const auto tagged = testing::make_audio(dir / c.name / "tagged/song.mp3");
    const bool gif = c.file.ends_with(".gif");
    testing::add_pictures(tagged, {{3, gif ? "image/gif" : "image/jpeg", c.bytes}});
    EXPECT_EQ(cover(tagged), c.cover ? Json("data:" + std::string(gif ? "gif" : "jpg") + ";base64," + track::base64_encode(c.bytes))
                                     : Json(nullptr));
  }
}

}  // namespace
}  // namespace sonavel
