// Desktop notifications go to org.freedesktop.Notifications on the session bus.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/context.hpp"
#include "shell/gtk/facility.hpp"
#include "support/cpu_time.hpp"
#include "support/fake_app.hpp"
#include "support/fake_dbus_service.hpp"
#include "support/peak_memory.hpp"

namespace {

using shell::Json;
using namespace sonavel::testing;

// A notification server that lists `capabilities` and answers every Notify with id 7.
FakeDBusService::Handler server_with(std::vector<std::string> capabilities) {
  return [capabilities](const FakeDBusCall& call) {
    if (call.member == "GetCapabilities") return FakeDBusReply::with({capabilities});
    return FakeDBusReply::with({std::uint32_t{7}});
  };
}

std::vector<FakeDBusCall> notify_calls(const FakeDBusService& service) {
  std::vector<FakeDBusCall> out;
  for (auto& call : service.calls())
    if (call.member == "Notify") out.push_back(call);
  return out;
}

TEST(NotificationFacility, NotifySendsTitleAndBodyToTheDesktop) {
  PrivateSessionBus bus;
  FakeDBusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          server_with({"body", "icon-static"}));
  FakeApp app;
  app.context_ = sonavel::app::build_context(sonavel::app::asset_store());
  ASSERT_TRUE(app.add_plugin(shell::gtk::notification_facility()));

  auto shown = app.invoke("notification", "notify",
                          {{"options", {{"title", "Song"}, {"body", "Artist\nAlbum"}, {"silent", true}}}});
  ASSERT_TRUE(shown) << shown.error();
  // The page's Notification object calls the same command with its fields at the top level.
  ASSERT_TRUE(app.invoke("notification", "notify", {{"title", "Other"}}));

  auto calls = notify_calls(service);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_GE(calls[0].args.size(), 5u);
  EXPECT_EQ(calls[0].args[0], FakeDBusValue(std::string("Sonavel")));
  EXPECT_EQ(calls[0].args[3], FakeDBusValue(std::string("Song")));
  EXPECT_EQ(calls[0].args[4], FakeDBusValue(std::string("Artist\nAlbum")));
  EXPECT_EQ(calls[1].args[3], FakeDBusValue(std::string("Other")));

  EXPECT_FALSE(app.invoke("notification", "notify", {{"options", {{"body", "no title"}}}}));
  EXPECT_EQ(app.invoke("notification", "is_permission_granted"), Json(true));
  EXPECT_EQ(app.invoke("notification", "request_permission"), Json("granted"));
}

// Texts beyond 64 KiB are cut between characters before they reach D-Bus.
TEST(NotificationFacility, LongTextsAreCutBeforeTheyReachTheBus) {
  PrivateSessionBus bus;
  FakeDBusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          server_with({"body"}));
  FakeApp app;
  ASSERT_TRUE(app.add_plugin(shell::gtk::notification_facility()));
  std::string huge;
  while (huge.size() < 1'000'000) huge += "x\u266b";
  ASSERT_TRUE(app.invoke("notification", "notify", {{"options", {{"title", huge}, {"body", huge}}}}));
  auto calls = notify_calls(service);
  ASSERT_EQ(calls.size(), 1u);
  for (int i : {3, 4}) {
    const auto& text = std::get<std::string>(calls[0].args[i]);
    EXPECT_LE(text.size(), 64u * 1024);
    EXPECT_GT(text.size(), 64u * 1024 - 4);
    EXPECT_TRUE(huge.starts_with(text));
  }
}

// Tag texts reach the body as they are: a server that reads the body as markup gets
// them escaped, one that shows plain text gets them unchanged; the summary is plain
// text everywhere. A server that cannot say what it supports counts as plain.
TEST(NotificationFacility, BodiesAreEscapedOnlyForServersThatReadMarkup) {
  const std::string title = "Tom & Jerry <b>Live</b>";
  const std::string body = "AC/DC & <i>Friends</i>\n<a href=\"x\">A > B</a> &amp;";
  const std::string escaped = "AC/DC &amp; &lt;i&gt;Friends&lt;/i&gt;\n&lt;a href=\"x\"&gt;A &gt; B&lt;/a&gt; &amp;amp;";
  struct Case {
    const char* server;
    FakeDBusService::Handler handler;
    std::string shown;
  };
  for (auto& [server, handler, shown] : std::vector<Case>{
           {"markup", server_with({"actions", "body", "body-markup", "icon-static"}), escaped},
           {"plain", server_with({"actions", "body", "body-hyperlinks"}), body},
           {"no capabilities", server_with({}), body},
           {"capabilities refused",
            [](const FakeDBusCall& call) {
              if (call.member == "GetCapabilities") return FakeDBusReply::error("org.freedesktop.DBus.Error.Failed");
              return FakeDBusReply::with({std::uint32_t{7}});
            },
            body},
       }) {
    SCOPED_TRACE(server);
    PrivateSessionBus bus;
    FakeDBusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications", handler);
    FakeApp app;
    ASSERT_TRUE(app.add_plugin(shell::gtk::notification_facility()));
    ASSERT_TRUE(app.invoke("notification", "notify", {{"options", {{"title", title}, {"body", body}}}}));
    auto calls = notify_calls(service);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[3], FakeDBusValue(title));
    EXPECT_EQ(calls[0].args[4], FakeDBusValue(shown));
  }
}

// A small picture encoded as `format` by gdk-pixbuf's own savers.
std::string encoded_picture(const char* format) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 3);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr);
  g_object_unref(pixbuf);
  EXPECT_TRUE(saved) << format;
  std::string bytes(buffer ? buffer : "", size);
  g_free(buffer);
  return bytes;
}

// A PNG of side × side pixels of one grey, one bit a pixel: small to store and to
// make (the rows go through the compressor one at a time), gigabytes once decoded.
std::string one_grey_png(std::uint32_t side) {
  auto be32 = [](std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  };
  auto crc32 = [](std::string_view bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](std::string_view type, std::string_view data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type) + std::string(data);
    png += typed;
    be32(png, crc32(typed));
  };
  std::string header;
  be32(header, side);
  be32(header, side);
  header += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, grey, deflate, no filter, no interlace
  chunk("IHDR", header);

  GOutputStream* memory = g_memory_output_stream_new_resizable();
  GZlibCompressor* zlib = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  GOutputStream* deflated = g_converter_output_stream_new(memory, G_CONVERTER(zlib));
  const std::string row(1 + (side + 7) / 8, '\0');  // filter "none", then the pixels
  for (std::uint32_t y = 0; y < side; ++y)
    EXPECT_TRUE(g_output_stream_write_all(deflated, row.data(), row.size(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(g_output_stream_close(deflated, nullptr, nullptr));
  chunk("IDAT", std::string_view(static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory))),
                                 g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory))));
  g_object_unref(deflated);
  g_object_unref(zlib);
  g_object_unref(memory);
  chunk("IEND", "");
  return png;
}

using sonavel::testing::peak_memory;

std::string data_url(std::string_view type, std::string_view bytes) {
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string url = fmt::format("data:{};base64,{}", type, base64);
  g_free(base64);
  return url;
}

// A cover is decoded for the icon only when its bytes start as a cover format's do,
// and then only by that format's loader: whatever else a tag's picture holds (an
// XPM, TGA, SVG, TIFF ... said to be a PNG) never reaches the other decoders, and
// the notification goes out without an icon. A picture of more pixels than an icon
// may cost is refused from its header, whatever its file's size: no picture takes
// the program more than a second or 100 MB.
TEST(NotificationFacility, OnlyCoverFormatsOfBoundedSizeAreDecodedForTheIcon) {
  gsize gif_size = 0;
  guchar* gif = g_base64_decode("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", &gif_size);
  const std::string one_pixel_gif(reinterpret_cast<const char*>(gif), gif_size);
  g_free(gif);
  const std::string xpm = "/* XPM */\nstatic char * x[] = {\n\"2 1 1 1\",\n\"a c #FF0000\",\n\"aa\"};\n";
  const std::string tga("\0\0\2\0\0\0\0\0\0\0\0\0\1\0\1\0\x18\0\xff\0\0", 21);
  struct Case {
    const char* name;
    std::string type;  // as the data URL declares it
    std::string bytes;
    bool icon;
  } cases[] = {
      {"PNG", "image/png", encoded_picture("png"), true},
      {"JPEG", "image/jpeg", encoded_picture("jpeg"), true},
      {"BMP", "image/bmp", encoded_picture("bmp"), true},
      {"GIF", "image/gif", one_pixel_gif, true},
      {"a JPEG said to be a PNG", "image/png", encoded_picture("jpeg"), true},
      {"XPM said to be a PNG", "image/png", xpm, false},
      {"TGA said to be a JPEG", "image/jpeg", tga, false},
      {"TIFF", "image/png", encoded_picture("tiff"), false},
      {"ICO", "image/png", encoded_picture("ico"), false},
      {"PNM", "image/png", std::string("P6\n2 1\n255\n\xff\0\0\0\xff\0", 17), false},
      {"SVG", "image/png", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"1\"/>", false},
      {"XPM behind a PNG signature", "image/png", "\x89PNG\r\n\x1a\n" + xpm, false},
      {"a RIFF that is no WebP (an animated cursor)", "image/png", std::string("RIFF\x10\0\0\0ACONanih", 16), false},
      {"empty", "image/png", "", false},
      {"a PNG of 1000×1000 pixels", "image/png", one_grey_png(1000), true},
      {"a PNG of 20000×20000 pixels", "image/png", one_grey_png(20000), false},
  };
  PrivateSessionBus bus;
  FakeDBusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications", server_with({"body"}));
  FakeApp app;
  ASSERT_TRUE(app.add_plugin(shell::gtk::notification_facility()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string icon = data_url(c.type, c.bytes);
    const auto peak_before = peak_memory();
    const double start = process_cpu_seconds();
    ASSERT_TRUE(app.invoke("notification", "notify", {{"options", {{"title", c.name}, {"icon", icon}}}}));
    // The work the program did, on all its threads: a full decode of the 20000x20000
    // row takes over ten seconds of it.
    EXPECT_LT(process_cpu_seconds() - start, 1.0);
    EXPECT_LT(peak_memory() - peak_before, 100 << 20) << "bytes more at the peak";
    auto calls = notify_calls(service);
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back().args[3], FakeDBusValue(std::string(c.name)));
    const auto& hints = calls.back().dict_keys;
    EXPECT_EQ(std::ranges::count(hints, "image-data"), c.icon ? 1 : 0);
    EXPECT_EQ(std::ranges::count(hints, "desktop-entry"), 1);
  }
}

TEST(NotificationFacility, AFailingServiceIsReported) {
  PrivateSessionBus bus;
  FakeDBusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          [](const FakeDBusCall&) { return FakeDBusReply::error("org.freedesktop.DBus.Error.Failed"); });
  FakeApp app;
  ASSERT_TRUE(app.add_plugin(shell::gtk::notification_facility()));
  auto shown = app.invoke("notification", "notify", {{"options", {{"title", "Song"}}}});
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().get<std::string>().starts_with("failed to show the notification: "));
}

}  // namespace
