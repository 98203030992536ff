/*
 * Serves a response body held in memory as a GInputStream subclass: `held_body_new` moves the
 * bytes and a shared Pace into a heap `Body` that the stream owns and deletes when it is
 * finalized. A synchronous read copies from the current offset. An asynchronous read is a GTask
 * that asks the pace how long to wait for the next piece and re-arms itself on a timeout until the
 * wait is over, then does the synchronous read. The bytes and their pool room are given back at
 * the end of the body, on close, or at finalize.
 */
#include "shell/gtk/held_body.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace shell::gtk {

// The moved-from object is left with no data, no pool and zero room, so its own give_back frees
// nothing and releases nothing a second time.
HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : data_(std::move(other.data_)),
      length_(std::exchange(other.length_, 0)),
      pool_(std::move(other.pool_)),
      room_(std::exchange(other.room_, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this == &other) return *this;
  // The room this object held goes back to its pool before the other's replaces it; the self check
  // above keeps it from giving back the very room it is about to take.
  give_back();
  data_ = std::move(other.data_);
  length_ = std::exchange(other.length_, 0);
  pool_ = std::move(other.pool_);
  room_ = std::exchange(other.room_, 0);
  return *this;
}

// Replaces any earlier buffer without initialising it. The length stays 0 until set_length records
// how many bytes were written; the room is not changed.
char* HeldBytes::allocate(std::uint64_t length) {
  data_ = std::make_unique_for_overwrite<char[]>(length);
  length_ = 0;
  return data_.get();
}

void HeldBytes::give_back() {
  data_.reset();
  length_ = 0;
  // Exchanging both pool and room clears them, so the release runs once: a second give_back, or
  // the destructor after one, finds no pool.
  if (pool_) std::exchange(pool_, nullptr)->release(std::exchange(room_, 0));
}

namespace {

struct Body {
  HeldBytes bytes;
  // Taken when the stream is made, so it stays right after the bytes are given back; offset runs
  // from 0 up to it.
  std::uint64_t length;  // of the whole body
  std::uint64_t offset = 0;
  std::shared_ptr<Pace> pace;
};

struct SonavelHeldBody {
  GInputStream parent;
  Body* body;
};

struct SonavelHeldBodyClass {
  GInputStreamClass parent_class;
};

GType held_body_get_type();

G_DEFINE_TYPE(SonavelHeldBody, held_body, G_TYPE_INPUT_STREAM)

Body& body_of(GInputStream* stream) { return *reinterpret_cast<SonavelHeldBody*>(stream)->body; }

// Example: length 10, offset 8, count 4 gives n = 2 and offset 10, and the bytes are given back;
// the next read gets n = 0, which reports the end of the stream.
gssize held_body_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  Body& body = body_of(stream);
  const std::uint64_t n = std::min<std::uint64_t>(count, body.length - body.offset);
  if (n > 0) std::memcpy(buffer, body.bytes.data() + body.offset, n);
  body.offset += n;
  // Read to its end: the web view may keep the stream a while, not the bytes.
  if (body.offset == body.length) body.bytes.give_back();
  return static_cast<gssize>(n);
}

// A read the pace has let wait.
struct PendingRead {
  void* buffer;
  gsize count;
};

// Hands the pending read of `task` on now if the pace allows, else looks again when it
// should.
gboolean try_read(gpointer data) {
  GTask* task = G_TASK(data);
  if (g_task_return_error_if_cancelled(task)) return G_SOURCE_REMOVE;
  auto* stream = G_INPUT_STREAM(g_task_get_source_object(task));
  auto* read = static_cast<PendingRead*>(g_task_get_task_data(task));
  Body& body = body_of(stream);
  const std::uint64_t n = std::min<std::uint64_t>(read->count, body.length - body.offset);
  // At the end (n = 0) the pace is not asked, and the read returns 0 at once.
  const auto wait = n == 0 ? Pace::Clock::duration::zero() : body.pace->take(n, Pace::Clock::now());
  if (wait > Pace::Clock::duration::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // The wait is rounded up to whole milliseconds and is never less than 1, so 0.4 ms waits 1 ms
    // and 2.3 ms waits 3 ms rather than spinning on a zero timeout.
    GSource* later = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(ms, 1)));
    g_task_attach_source(task, later, try_read);
    g_source_unref(later);
    return G_SOURCE_REMOVE;
  }
  GError* error = nullptr;
  const gssize got = held_body_read(stream, read->buffer, read->count, g_task_get_cancellable(task), &error);
  if (got < 0) g_task_return_error(task, error);
  else g_task_return_int(task, got);
  return G_SOURCE_REMOVE;
}

void held_body_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  // The pending read is freed when the task is finalized, however it ends.
  g_task_set_task_data(task, new PendingRead{buffer, count}, +[](gpointer p) { delete static_cast<PendingRead*>(p); });
  // The task holds itself while a look waits; this reference ends with the call.
  try_read(task);
  g_object_unref(task);
}

gssize held_body_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// Only the bytes and their room go here; the Body itself stays until finalize.
gboolean held_body_close(GInputStream* stream, GCancellable*, GError**) {
  body_of(stream).bytes.give_back();
  return TRUE;
}

void held_body_finalize(GObject* object) {
  // Deleting the Body runs its HeldBytes destructor, which gives back whatever is still held.
  delete std::exchange(reinterpret_cast<SonavelHeldBody*>(object)->body, nullptr);
  G_OBJECT_CLASS(held_body_parent_class)->finalize(object);
}

void held_body_class_init(SonavelHeldBodyClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = held_body_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = held_body_read;
  stream->read_async = held_body_read_async;
  stream->read_finish = held_body_read_finish;
  stream->close_fn = held_body_close;
}

void held_body_init(SonavelHeldBody* self) { self->body = nullptr; }

}  // namespace

GInputStream* held_body_new(HeldBytes bytes, std::shared_ptr<Pace> pace) {
  auto* self = static_cast<SonavelHeldBody*>(g_object_new(held_body_get_type(), nullptr));
  // Read before the move below, which hands the bytes to the Body.
  const std::uint64_t length = bytes.length();
  self->body = new Body{std::move(bytes), length, 0, std::move(pace)};
  return G_INPUT_STREAM(self);
}

}  // namespace shell::gtk
