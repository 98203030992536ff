#include "shell/gtk/asset_picture.hpp"

#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shell/log.hpp"
#include "shell/picture_header.hpp"
#include "shell/gtk/asset_reply.hpp"
#include "shell/gtk/held_body.hpp"

namespace shell::gtk {

namespace {

// A read looks between chunks whether the page still wants the picture.
constexpr std::uint64_t kReadChunk = 1 << 20;

// One picture on its way: it waits for room, is read and judged on a worker and
// answered on the main thread. Shared by the pool's queue, the read and the watch on
// WebKit's request.
struct PictureAnswer {
  PictureAnswer(PictureRequest asked, PictureBudget budget) : asked(std::move(asked)), budget(std::move(budget)) {}

  PictureRequest asked;
  PictureBudget budget;
  HeldBytes held;  // its room, once admitted
  BytePool::Ticket ticket = 0;
  // [main] The watch on the request: this answer's own reference, dropped with the
  // watch. WebKit lets go of a request the page has dropped (an aborted fetch, a page
  // left or reloaded, its web view destroyed) and of no other, so the end of the
  // request is the sign that nobody wants the picture any more.
  std::shared_ptr<PictureAnswer>* watch = nullptr;
  // Set on the main thread when the request ended, read by the worker.
  std::atomic<bool> dropped{false};
  // Read on a worker:
  int error = 0;
  bool showable = false;
};

using Shared = std::shared_ptr<PictureAnswer>;

// [main] The request ended before it was answered.
void on_dropped(gpointer data, GObject*) {
  const Shared answer = *static_cast<Shared*>(data);
  delete static_cast<Shared*>(data);
  answer->watch = nullptr;
  answer->asked.request = nullptr;
  answer->dropped = true;
  // Still waiting: it never takes room. Admitted: whoever has it gives the room back.
  if (answer->budget.room->withdraw(answer->ticket))
    log::debug("shell::asset", "asset protocol: {} was dropped before it was read", answer->asked.path);
}

// [main] Stops watching the request, which is answered now.
void unwatch(PictureAnswer& answer) {
  if (!answer.watch) return;
  g_object_weak_unref(G_OBJECT(answer.asked.request), on_dropped, answer.watch);
  delete std::exchange(answer.watch, nullptr);
}

// [worker] Reads the picture's bytes (fewer where the file has shrunk since its open)
// and judges them; stops as soon as the page has dropped it.
void read_picture(GTask*, gpointer, gpointer data, GCancellable*) {
  PictureAnswer& answer = **static_cast<Shared*>(data);
  const std::uint64_t length = answer.asked.length;
  char* bytes = answer.held.allocate(length);
  std::uint64_t got = 0;
  while (got < length) {
    if (answer.dropped) return;
    const std::uint64_t want = std::min(kReadChunk, length - got);
    const ssize_t n = pread(answer.asked.file.fd(), bytes + got, want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      answer.error = errno;
      return;
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  answer.held.set_length(got);
  answer.showable = is_showable(picture_size(std::string_view(bytes, got)));
}

// [main] Sends the bytes judged, or refuses them; the room comes back when the web
// view lets go of the body (read to its end, or dropped), or at once when nothing is
// sent.
void send_picture(GObject*, GAsyncResult* result, gpointer) {
  PictureAnswer& answer = **static_cast<Shared*>(g_task_get_task_data(G_TASK(result)));
  HeldBytes held = std::exchange(answer.held, HeldBytes{});
  if (answer.dropped) {
    log::debug("shell::asset", "asset protocol: {} was dropped while it was read", answer.asked.path);
    return;
  }
  unwatch(answer);
  const PictureRequest& asked = answer.asked;
  if (answer.error) return fail(asked.request, G_IO_ERROR_FAILED, std::strerror(answer.error));
  if (!answer.showable) {
    log::warn("shell::asset", "asset protocol refused {}: it declares no size of at most {} pixels over its frames",
              asked.path, kMaxPicturePixels);
    return fail(asked.request, G_IO_ERROR_MESSAGE_TOO_LARGE, "picture too large");
  }
  const std::uint64_t length = held.length();
  GInputStream* body = held_body_new(std::move(held), answer.budget.pace);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
  g_object_unref(body);
  webkit_uri_scheme_response_set_content_type(response, asked.type.c_str());
  if (asked.ranged) {
    webkit_uri_scheme_response_set_status(response, 206, "Partial Content");
    finish(asked.origin, asked.request, response,
           {{"Content-Type", asked.type},
            {"Accept-Ranges", "bytes"},
            {"Content-Range", fmt::format("bytes 0-{}/{}", length - 1, asked.size)}});
  } else {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    finish(asked.origin, asked.request, response, {{"Content-Type", asked.type}, {"Accept-Ranges", "bytes"}});
  }
}

// Starts the read of an admitted picture, on the main thread (the task answers on the
// thread that made it), and at once when called there.
void start_read(const Shared& answer) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        const Shared& answer = *static_cast<Shared*>(data);
        // Dropped while it waited for the main thread: the room goes back unused.
        if (answer->dropped) {
          answer->held = HeldBytes{};
          return G_SOURCE_REMOVE;
        }
        GTask* task = g_task_new(nullptr, nullptr, send_picture, nullptr);
        g_task_set_task_data(task, new Shared(answer), +[](gpointer p) { delete static_cast<Shared*>(p); });
        g_task_run_in_thread(task, read_picture);
        g_object_unref(task);
        return G_SOURCE_REMOVE;
      },
      new Shared(answer), +[](gpointer p) { delete static_cast<Shared*>(p); });
}

}  // namespace

void answer_picture(const PictureBudget& budget, PictureRequest asked) {
  auto answer = std::make_shared<PictureAnswer>(std::move(asked), budget);
  answer->watch = new Shared(answer);
  g_object_weak_ref(G_OBJECT(answer->asked.request), on_dropped, answer->watch);
  const std::uint64_t room = answer->asked.length;
  answer->ticket = budget.room->ask(room, [answer, room] {
    // From here on the room is the answer's, given back with its bytes.
    answer->held = HeldBytes(answer->budget.room, room);
    start_read(answer);
  });
}

}  // namespace shell::gtk
