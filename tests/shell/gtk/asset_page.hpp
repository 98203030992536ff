#pragma once
// A page on the asset protocol's own origin, in a real web view, for the suites that
// judge the protocol's answers as a page gets them: it runs script there (fetch,
// images) and reads what came back. Needs a display: CTest runs these suites under
// their own X server and bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/asset_picture.hpp"
#include "shell/gtk/asset_protocol.hpp"
#include "shell/json.hpp"

namespace sonavel::testing {

// Runs the main loop until `done` holds, for `most` at most (looking again at least
// every 20 ms, whether or not anything happens).
template <class Done>
bool run_until(Done done, std::chrono::steady_clock::duration most = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + most;
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

struct Answer {
  int status = 0;  // 0: the load failed
  std::string content_range;
  std::string body;  // empty when only the length was asked for
  std::uint64_t length = 0;
};

class AssetPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    ASSERT_TRUE(display_) << "no display: run under xvfb-run (CTest does)";
    context_ = webkit_web_context_new();
    auto scope = std::make_shared<shell::AssetScope>(std::vector<std::string>{"**/*"});
    shell::gtk::register_asset_protocol(context_, "asset://localhost", scope, pictures_);
    view_ = open_view();
  }

  void TearDown() override {
    if (view_) close_view(view_);
    if (context_) g_object_unref(context_);
  }

  // A new web view of the context with an empty page on the protocol's origin (so the
  // page reads every header of the answers), or null when it did not load.
  WebKitWebView* open_view() {
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr)));
    load_page(view);
    return view;
  }
  // Loads an empty page into `view` (a page it held before is left).
  static void load_page(WebKitWebView* view) {
    bool loaded = false;
    const gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                              if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                            }), &loaded);
    webkit_web_view_load_html(view, "<!doctype html><title>assets</title>", "asset://localhost/");
    EXPECT_TRUE(run_until([&] { return loaded; })) << "the page did not load";
    g_signal_handler_disconnect(view, handler);
  }
  static void close_view(WebKitWebView*& view) {
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(std::exchange(view, nullptr));
  }

  // Starts the async function `body` in `view`'s page with `args` (a dictionary of
  // texts); `*done` is set once it has come back, with its result as text (or the
  // error's message, and `*failed` set).
  struct Call {
    bool done = false;
    bool failed = false;
    std::string text;
  };
  static void start_call(WebKitWebView* view, const char* body, GVariant* args, Call* call) {
    webkit_web_view_call_async_javascript_function(
        view, body, -1, args, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
            char* text = jsc_value_to_string(value);
            call->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            call->text = error->message;
            call->failed = true;
            g_error_free(error);
          }
          call->done = true;
        },
        call);
  }

  // Runs the async function `body` in the page with `args`; its result as text, or the
  // error's message and `failed` set.
  std::string call_page(const char* body, GVariant* args, const std::string& what, bool* failed = nullptr,
                        std::chrono::steady_clock::duration most = std::chrono::seconds(30)) {
    Call call;
    start_call(view_, body, args, &call);
    if (!run_until([&] { return call.done; }, most)) {
      ADD_FAILURE() << "no answer for " << what;
      call.failed = true;
    }
    if (failed != nullptr) *failed = call.failed;
    return call.text;
  }

  // What the page gets for `path`, with the Range header `range` unless it is empty.
  // With `with_body` false, only the body's length comes back.
  Answer fetch(const std::filesystem::path& path, const std::string& range = "", bool with_body = true) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "url", "s", shell::asset_url(path).c_str());
    g_variant_dict_insert(&args, "range", "s", range.c_str());
    g_variant_dict_insert(&args, "want", "s", with_body ? "body" : "length");
    bool failed = false;
    const std::string text = call_page(R"(
          try {
            const response = await fetch(url, range === "" ? {} : { headers: { Range: range } });
            const bytes = new Uint8Array(await response.arrayBuffer());
            let body = "";
            if (want === "body") for (const byte of bytes) body += String.fromCharCode(byte);
            return JSON.stringify({ status: response.status, range: response.headers.get("Content-Range") ?? "", body,
                                    length: bytes.length });
          } catch (error) {
            return JSON.stringify({ status: 0, range: "", body: String(error), length: 0 });
          })",
        g_variant_dict_end(&args), path.string() + " " + range, &failed);
    if (failed) {
      ADD_FAILURE() << text;
      return {};
    }
    const auto json = shell::Json::parse(text);
    // The body came as one character a byte: back to the bytes from its UTF-8.
    std::string body;
    const std::string chars = json["body"].get<std::string>();
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const auto c = static_cast<unsigned char>(chars[i]);
      body += c < 0x80 ? static_cast<char>(c) : static_cast<char>((c & 0x03) << 6 | (chars[++i] & 0x3f));
    }
    return {json["status"].get<int>(), json["range"].get<std::string>(), body, json["length"].get<std::uint64_t>()};
  }

  // What the web view makes of `path` as an image: "<width>x<height>" once decoded,
  // "error" where it is refused or cannot be decoded.
  std::string show(const std::filesystem::path& path) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "url", "s", shell::asset_url(path).c_str());
    return call_page(R"(
          const image = new Image();
          image.src = url;
          try {
            await image.decode();
            return image.naturalWidth + "x" + image.naturalHeight;
          } catch (error) {
            return "error";
          })",
        g_variant_dict_end(&args), path.string());
  }

  static inline bool display_ = false;
  // What the protocol spends on pictures, as the program has it.
  shell::gtk::PictureBudget pictures_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace sonavel::testing
