// The asset protocol: the page loads local files (cover pictures, and audio files
// when the stream server is off) as asset://localhost/<encoded path>, within the
// context's asset scope.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/gtk/asset_protocol.hpp"
#include "shell/gtk/asset_picture.hpp"
#include "shell/gtk/asset_reply.hpp"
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

// A stream of `length` bytes of an open file from `offset` on, read with pread: it
// ends at the length judged when the answer was made, however the file has grown
// since (another user may append to it, or make it a sparse file of gigabytes), and it
// needs no shared file position. Closes the descriptor with the stream.
struct SonavelBoundedFileStream {
  GInputStream parent;
  int fd;
  std::uint64_t offset;
  std::uint64_t left;
};

struct SonavelBoundedFileStreamClass {
  GInputStreamClass parent_class;
};

GType bounded_file_stream_get_type();

G_DEFINE_TYPE(SonavelBoundedFileStream, bounded_file_stream, G_TYPE_INPUT_STREAM)

gssize bounded_file_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                GError** error) {
  auto* self = reinterpret_cast<SonavelBoundedFileStream*>(stream);
  const std::uint64_t want = std::min<std::uint64_t>(count, self->left);
  if (want == 0) return 0;
  for (;;) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    const ssize_t n = pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), std::strerror(code));
      return -1;
    }
    // Zero: the file has shrunk since, and the answer ends short.
    self->offset += static_cast<std::uint64_t>(n);
    self->left = n == 0 ? 0 : self->left - static_cast<std::uint64_t>(n);
    return n;
  }
}

gssize bounded_file_stream_skip(GInputStream* stream, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<SonavelBoundedFileStream*>(stream);
  const std::uint64_t skipped = std::min<std::uint64_t>(count, self->left);
  self->offset += skipped;
  self->left -= skipped;
  return static_cast<gssize>(skipped);
}

gboolean bounded_file_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<SonavelBoundedFileStream*>(stream);
  if (self->fd >= 0) close(std::exchange(self->fd, -1));
  return TRUE;
}

void bounded_file_stream_finalize(GObject* object) {
  bounded_file_stream_close(G_INPUT_STREAM(object), nullptr, nullptr);
  G_OBJECT_CLASS(bounded_file_stream_parent_class)->finalize(object);
}

void bounded_file_stream_class_init(SonavelBoundedFileStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bounded_file_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = bounded_file_stream_read;
  stream->skip = bounded_file_stream_skip;
  stream->close_fn = bounded_file_stream_close;
}

void bounded_file_stream_init(SonavelBoundedFileStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
}

// Takes `fd` over.
GInputStream* bounded_file_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* self = static_cast<SonavelBoundedFileStream*>(g_object_new(bounded_file_stream_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->left = length;
  return G_INPUT_STREAM(self);
}

void serve(const std::string& origin, const AssetScope& scope, const PictureBudget& pictures,
           WebKitURISchemeRequest* request) {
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
  // A picture sent from its start is one the page will decode whole, so it is judged
  // by the size and frames its blocks declare, as the cover lookup judges it: a few
  // bytes can claim gigapixels, and the file may have changed since the lookup
  // answered its path, or change while it is judged. So it is read once, judged on
  // those bytes and sent from them, off the main thread and within the pool of bytes
  // held for pictures (shell/gtk/asset_picture.hpp). Drawings (SVG) declare no
  // pixels; a range from further in is no picture.
  if (is_picture_type(type) && type != "image/svg+xml" && !bounded && (!range || range->start == 0)) {
    answer_picture(pictures, {origin, request, std::move(*opened), sent, size, range.has_value(), type, path->string()});
    return;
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
    // A whole file or the rest of it: exactly the bytes judged above, read as WebKit
    // asks for them.
    const std::uint64_t start = range ? range->start : 0;
    length = range ? range->length() : size;
    body = bounded_file_stream_new(opened->release(), start, length);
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

void register_asset_protocol(WebKitWebContext* context, std::string origin, std::shared_ptr<const AssetScope> scope,
                             PictureBudget pictures) {
  struct Handler {
    std::string origin;
    std::shared_ptr<const AssetScope> scope;
    PictureBudget pictures;
  };
  webkit_web_context_register_uri_scheme(
      context, "asset",
      +[](WebKitURISchemeRequest* request, gpointer data) {
        auto* h = static_cast<Handler*>(data);
        serve(h->origin, *h->scope, h->pictures, request);
      },
      new Handler{std::move(origin), std::move(scope), std::move(pictures)}, +[](gpointer data) { delete static_cast<Handler*>(data); });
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
