// The asset protocol: the page loads local files (cover pictures, and audio files
// when the stream server is off) as asset://localhost/<encoded path>, within the
// context's asset scope.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "shell/gtk/asset_protocol.hpp"
#include "shell/asset_scope.hpp"
#include "shell/log.hpp"
#include "shell/http_range.hpp"
#include "shell/opened_file.hpp"
#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace shell::gtk {

namespace {

constexpr std::uint64_t kMaxBoundedRange = 1 << 20;
// The most of any other file one answer sends: the page reads a file it fetches into
// one ArrayBuffer (an audio file, where the web-process extension is missing), and the
// web view's script engine makes none larger than 4 GiB.
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{4} << 30;

void fail(WebKitURISchemeRequest* request, int code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Adds the headers every answer carries and hands the response to the web view.
void finish(const std::string& origin, WebKitURISchemeRequest* request, WebKitURISchemeResponse* response,
            std::initializer_list<std::pair<const char*, std::string>> extra) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Accept-Ranges, Content-Range");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve(const std::string& origin, const AssetScope& scope, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto asked = asset_path(uri ? uri : "");
  if (!asked) return fail(request, G_IO_ERROR_INVALID_ARGUMENT, "not an asset URL");
  // The file is read through its real path, the one the scope judged.
  auto path = admit_file(scope, *asked);
  if (!path) {
    const bool missing = path.error().kind == AssetRefusal::Kind::NotFound;
    return fail(request, missing ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED, path.error().text);
  }
  // Served from the descriptor opened here, never by the path again: what was put at
  // the path since the check (a FIFO, whose open would hold up the main thread, a
  // device, a link) is refused on the descriptor.
  auto opened = OpenedFile::open(*path, LastLink::Refuse);
  if (!opened) return fail(request, G_IO_ERROR_FAILED, opened.error().text());
  const std::uint64_t size = opened->size();

  // The audio element seeks with byte ranges; anything but one valid range is refused
  // the way a web server would (416 with the file's size).
  std::optional<ByteRange> range;
  if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(asked, "Range")) {
      range = parse_range(value, size);
      if (!range) {
        GInputStream* empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
        g_object_unref(empty);
        webkit_uri_scheme_response_set_status(response, 416, "Range Not Satisfiable");
        finish(origin, request, response, {{"Content-Range", fmt::format("bytes */{}", size)}});
        return;
      }
    }
  }

  // What one answer sends is bounded before anything is read: every chunk of it passes
  // through this thread and the page holds it whole, so a huge file (a sparse file of
  // gigabytes under a cover's name) would hold the window up for as long as it is read,
  // and fill the web process. A picture gets kMaxPictureBytes at most, any other file
  // kMaxAnswerBytes; a range that stops before the end is bounded anyway.
  const std::string type(asset_content_type(*asked));
  const bool bounded = range && range->end + 1 < size;
  const std::uint64_t sent = bounded ? std::min(range->length(), kMaxBoundedRange) : range ? range->length() : size;
  if (sent > (is_picture_type(type) ? kMaxPictureBytes : kMaxAnswerBytes)) {
    log::warn("shell::asset", "asset protocol refused {}: {} bytes are too many to send", path->string(), sent);
    return fail(request, G_IO_ERROR_MESSAGE_TOO_LARGE, "file too large");
  }

  GInputStream* body = nullptr;
  std::uint64_t length = size;
  if (bounded) {
    // A range that stops before the end is read here, at most kMaxBoundedRange of it
    // (the answer's Content-Range says how much), so the body never runs past its
    // length.
    length = std::min(range->length(), kMaxBoundedRange);
    std::vector<char> bytes(length);
    std::uint64_t got = 0;
    while (got < length) {
      const ssize_t n = pread(opened->fd(), bytes.data() + got, length - got, static_cast<off_t>(range->start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(request, G_IO_ERROR_FAILED, std::strerror(errno));
      if (n == 0) break;  // the file has shrunk since
      got += static_cast<std::uint64_t>(n);
    }
    length = got;
    GBytes* data = g_bytes_new(bytes.data(), got);
    body = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    if (got == 0) range.reset();
    else range->end = range->start + got - 1;
  } else {
    if (range) {
      if (lseek(opened->fd(), static_cast<off_t>(range->start), SEEK_SET) < 0)
        return fail(request, G_IO_ERROR_FAILED, std::strerror(errno));
      length = range->length();
    }
    // The stream closes the descriptor when WebKit is done with it.
    body = g_unix_input_stream_new(opened->release(), TRUE);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
  g_object_unref(body);
  // The type goes into the header list as well: the headers set last replace what
  // set_content_type put there, and the page's reader (a fetched file's blob takes
  // its type from the header) would see none.
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  if (range) {
    webkit_uri_scheme_response_set_status(response, 206, "Partial Content");
    finish(origin, request, response,
           {{"Content-Type", type},
            {"Accept-Ranges", "bytes"},
            {"Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, size)}});
  } else {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    finish(origin, request, response, {{"Content-Type", type}, {"Accept-Ranges", "bytes"}});
  }
}

// Opens a local file for the page's web-process extension, which lets the page's media
// elements read it directly, far faster than the asset protocol can answer
// (shell/webext/file_source.hpp): the same scope and checks, the opened file kept for
// the calling window under a one-time id, which the answer holds with the type the
// asset protocol gives the file.
InvokeResult open_for_extension(Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto scope = inv.app().try_state<AssetScope>();
  WebWindow* window = GtkApp::from(inv.app()).web_window(inv.request().window_label);
  if (!scope || !window) return std::unexpected(error_text("the asset protocol is not available"));
  if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
    return std::unexpected(error_text("not an absolute path"));
  auto real = admit_file(*scope, *path);
  if (!real) return std::unexpected(error_text(real.error().text));
  auto opened = OpenedFile::open(*real, LastLink::Refuse);
  if (!opened) return std::unexpected(error_text(opened.error().text()));
  return Json{{"id", window->keep_file(std::move(*opened))}, {"type", asset_content_type(*path)}};
}

}  // namespace

void register_asset_protocol(WebKitWebContext* context, std::string origin, std::shared_ptr<const AssetScope> scope) {
  struct Handler {
    std::string origin;
    std::shared_ptr<const AssetScope> scope;
  };
  webkit_web_context_register_uri_scheme(
      context, "asset",
      +[](WebKitURISchemeRequest* request, gpointer data) {
        auto* h = static_cast<Handler*>(data);
        serve(h->origin, *h->scope, request);
      },
      new Handler{std::move(origin), std::move(scope)}, +[](gpointer data) { delete static_cast<Handler*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
}

Plugin asset_protocol_facility() {
  Plugin p;
  p.name = "asset-protocol";
  // [main] The calling window's store is the main thread's.
  p.commands["open"] = Command{CommandMode::Sync, open_for_extension};
  p.setup = [](App& app) -> std::expected<void, std::string> {
    auto scope = std::make_shared<AssetScope>(app.context().asset_protocol_scope);
    app.manage(scope);
    auto* gtk = dynamic_cast<GtkApp*>(&app);
    if (!gtk || !gtk->web_context()) return {};
    register_asset_protocol(gtk->web_context(), app.context().origin(), std::move(scope));
    return {};
  };
  return p;
}

}  // namespace shell::gtk
