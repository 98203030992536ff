/*
 * Keeps the process's table of descriptors handed to pages, each named by a URL carrying a random
 * token, and a GStreamer source element that plays from them. put adds an entry and closes the
 * page's oldest beyond per_page_; release and release_page close entries through close_where. On
 * start, the element looks up its URI, takes its own copy of the descriptor and the entry's shared
 * byte counter, then reads through the swappable block reader, adding every block to that counter
 * so bytes_read shows progress.
 */
#include "shell/webext/file_source.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

namespace shell::webext {

namespace {

// 128 random bits in hex: a URL cannot be guessed, only handed out.
std::expected<std::string, std::string> random_token() {
  // getrandom may fill fewer bytes than asked or be interrupted, so it is called until all 16 are
  // filled; EINTR retries, and any other failure returns the reason.
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("no random bytes: ") + std::strerror(errno));
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two hex digits, high nibble first, so the token is always 32 characters: the
  // byte 0x3c gives "3c".
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

}  // namespace

PlayableFiles::~PlayableFiles() {
  for (const Entry& entry : entries_) close(entry.fd);
}

std::expected<std::string, std::string> PlayableFiles::put(std::uint64_t page, int fd) {
  // On failure fd is closed here, so the caller never keeps ownership of it either way.
  auto token = random_token();
  if (!token) {
    close(fd);
    return std::unexpected(token.error());
  }
  std::string url = std::string(kFileUrlPrefix) + *token;
  std::lock_guard lock(mutex_);
  // Readers hold the counter by shared_ptr, so it outlives this entry if the URL is released
  // mid-read.
  entries_.push_back(Entry{page, url, fd, std::make_shared<std::atomic<std::uint64_t>>(0)});
  // A page that never releases what it was given keeps its newest files only.
  auto count = std::ranges::count_if(entries_, [page](const Entry& e) { return e.page == page; });
  // entries_ is oldest first, so walking from the front closes the page's oldest entries until the
  // page is back at per_page_; with 16, the 17th put for a page closes that page's first entry,
  // and other pages' entries are skipped.
  for (auto it = entries_.begin(); count > static_cast<std::ptrdiff_t>(per_page_) && it != entries_.end();) {
    if (it->page != page) {
      ++it;
      continue;
    }
    close(it->fd);
    it = entries_.erase(it);
    --count;
  }
  return url;
}

int PlayableFiles::dup(std::string_view url) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(entries_, url, &Entry::url);
  // The copy is close-on-exec and belongs to the caller; a failing fcntl also gives -1, the same
  // as an unknown URL.
  return it == entries_.end() ? -1 : fcntl(it->fd, F_DUPFD_CLOEXEC, 0);
}

std::shared_ptr<std::atomic<std::uint64_t>> PlayableFiles::read_count(std::string_view url) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(entries_, url, &Entry::url);
  return it == entries_.end() ? nullptr : it->read;
}

std::int64_t PlayableFiles::bytes_read(std::string_view url) const {
  auto count = read_count(url);
  // Once the URL is released the lookup fails and this gives -1, even while a pipeline that
  // started earlier still reads.
  return count ? static_cast<std::int64_t>(count->load(std::memory_order_relaxed)) : -1;
}

template <class Match>
void PlayableFiles::close_where(Match match) {
  std::lock_guard lock(mutex_);
  // stable_partition moves matching entries to the back and keeps the rest in oldest-first order,
  // which put's eviction relies on; the matched tail is closed and then erased.
  auto gone = std::ranges::stable_partition(entries_, [&](const Entry& e) { return !match(e); });
  for (const Entry& entry : gone) close(entry.fd);
  entries_.erase(gone.begin(), gone.end());
}

void PlayableFiles::release(std::string_view url) {
  close_where([url](const Entry& e) { return e.url == url; });
}

void PlayableFiles::release_page(std::uint64_t page) {
  close_where([page](const Entry& e) { return e.page == page; });
}

std::size_t PlayableFiles::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PlayableFiles& playable_files() {
  static PlayableFiles files;
  return files;
}

// ---------------------------------------------------------------------------
// The source element: a GstBaseSrc that reads the file of its URL with pread.

namespace {

ssize_t pread_block(int fd, void* buffer, std::size_t length, off_t offset) { return pread(fd, buffer, length, offset); }

// Read by the pipelines' threads, set by a test before it starts one.
std::atomic<BlockReader> block_reader{pread_block};

}  // namespace

void set_block_reader_for_testing(BlockReader reader) {
  block_reader.store(reader ? reader : pread_block, std::memory_order_relaxed);
}

namespace {

// parent must stay first because self_of reinterprets the object pointer as this struct; read is a
// heap-held shared_ptr because GObject zero-fills the instance and runs no C++ constructor, so
// start, stop and finalize new and delete it.
struct SonavelFileSrc {
  GstBaseSrc parent;
  gchar* uri;  // guarded by the object lock
  int fd;      // the streaming thread's, between start and stop
  // The count of bytes read from the file, shared with the table (the streaming thread's).
  std::shared_ptr<std::atomic<std::uint64_t>>* read;
};

struct SonavelFileSrcClass {
  GstBaseSrcClass parent_class;
};

void sonavel_file_src_uri_handler_init(gpointer iface, gpointer data);

G_DEFINE_TYPE_WITH_CODE(SonavelFileSrc, sonavel_file_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, sonavel_file_src_uri_handler_init))

SonavelFileSrc* self_of(gpointer object) { return reinterpret_cast<SonavelFileSrc*>(object); }

gboolean file_src_start(GstBaseSrc* base) {
  SonavelFileSrc* self = self_of(base);
  GST_OBJECT_LOCK(self);
  // The URI is copied under the object lock and the table is queried without it; a source with no
  // URI looks up the empty string, which matches no entry since every stored URL carries the
  // prefix.
  const std::string url = self->uri ? self->uri : "";
  GST_OBJECT_UNLOCK(self);
  self->fd = playable_files().dup(url);
  delete self->read;
  // The old holder is deleted first so a second start does not leak it; the new one is set even
  // when dup fails and then holds null.
  self->read = new std::shared_ptr<std::atomic<std::uint64_t>>(playable_files().read_count(url));
  if (self->fd < 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("The file is no longer open for the page."), (nullptr));
    return FALSE;
  }
  return TRUE;
}

gboolean file_src_stop(GstBaseSrc* base) {
  SonavelFileSrc* self = self_of(base);
  // Also runs after a failed start, when fd is -1 but read may be set; both are cleared.
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  delete self->read;
  self->read = nullptr;
  return TRUE;
}

gboolean file_src_get_size(GstBaseSrc* base, guint64* size) {
  struct stat info {};
  // fstat reports the file's size now, not its size when opened.
  if (fstat(self_of(base)->fd, &info) != 0) return FALSE;
  *size = static_cast<guint64>(info.st_size);
  return TRUE;
}

gboolean file_src_is_seekable(GstBaseSrc*) { return TRUE; }

GstFlowReturn file_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
  SonavelFileSrc* self = self_of(base);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  const BlockReader read = block_reader.load(std::memory_order_relaxed);
  std::atomic<std::uint64_t>* count = self->read && *self->read ? self->read->get() : nullptr;
  gsize done = 0;
  int error = 0;
  // One request may be a whole metadata block (a FLAC picture of many megabytes): it
  // is read in blocks, each counted as it comes, so that the page sees a slow disk
  // go on reading and does not take the silent request for a stuck start.
  while (done < length) {
    // Each pass asks for at most kReadBlock bytes: a 200 KiB request is read as 64, 64, 64 and 8
    // KiB, each added to the counter as it arrives.
    const std::size_t want = std::min<std::size_t>(length - done, kReadBlock);
    ssize_t got = read(self->fd, map.data + done, want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    // End of file or an error stops the loop; a short read continues from where it ended.
    if (got <= 0) break;
    done += static_cast<gsize>(got);
    if (count) count->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  }
  gst_buffer_unmap(buffer, &map);
  // An error fails the whole request even when earlier blocks were filled.
  if (error != 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("cannot read the file: %s", std::strerror(error)));
    return GST_FLOW_ERROR;
  }
  // Nothing read at the offset means the file ends there; otherwise the buffer is trimmed to the
  // bytes read, so a request past the end yields a short buffer and then EOS.
  if (done == 0) return GST_FLOW_EOS;
  gst_buffer_resize(buffer, 0, static_cast<gssize>(done));
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + done;
  return GST_FLOW_OK;
}

void file_src_finalize(GObject* object) {
  g_free(self_of(object)->uri);
  delete self_of(object)->read;
  G_OBJECT_CLASS(sonavel_file_src_parent_class)->finalize(object);
}

void sonavel_file_src_class_init(SonavelFileSrcClass* klass) {
  static GstStaticPadTemplate source = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  G_OBJECT_CLASS(klass)->finalize = file_src_finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &source);
  gst_element_class_set_static_metadata(element, "Opened file source", "Source/File",
                                        "Reads a local file the page was given to play", "Sonavel");
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  base->start = file_src_start;
  base->stop = file_src_stop;
  base->get_size = file_src_get_size;
  base->is_seekable = file_src_is_seekable;
  base->fill = file_src_fill;
}

void sonavel_file_src_init(SonavelFileSrc* self) {
  self->uri = nullptr;
  self->fd = -1;
  self->read = nullptr;
  // Byte format makes the offset and length that fill receives byte positions in the file.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
}

GstURIType file_src_uri_type(GType) { return GST_URI_SRC; }

const gchar* const* file_src_protocols(GType) {
  static const gchar* const protocols[] = {"data", nullptr};
  return protocols;
}

gchar* file_src_get_uri(GstURIHandler* handler) {
  SonavelFileSrc* self = self_of(handler);
  GST_OBJECT_LOCK(self);
  gchar* uri = g_strdup(self->uri);
  GST_OBJECT_UNLOCK(self);
  return uri;
}

// Only the URLs of playable_files(): GStreamer offers any other data: URL to the next
// element that takes them.
gboolean file_src_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  if (!uri || !std::string_view(uri).starts_with(kFileUrlPrefix)) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL, "not a file opened for the page");
    return FALSE;
  }
  SonavelFileSrc* self = self_of(handler);
  // Past READY the URI is fixed, since start has already read it and opened its descriptor.
  if (GST_STATE(self) > GST_STATE_READY) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the source is already reading");
    return FALSE;
  }
  GST_OBJECT_LOCK(self);
  g_free(self->uri);
  self->uri = g_strdup(uri);
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

void sonavel_file_src_uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = file_src_uri_type;
  handler->get_protocols = file_src_protocols;
  handler->get_uri = file_src_get_uri;
  handler->set_uri = file_src_set_uri;
}

}  // namespace

std::expected<void, std::string> register_file_source() {
  static std::once_flag once;
  static std::string failure;
  // The body runs once per process; later calls only re-read failure, so a failed first attempt is
  // returned on every call and never retried.
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, &error)) {
      failure = std::string("GStreamer cannot start: ") + (error ? error->message : "no reason given");
      g_clear_error(&error);
      return;
    }
    // Above GStreamer's own element for data: URLs, which gets every URL this one refuses.
    if (!gst_element_register(nullptr, "sonavelfilesrc", GST_RANK_PRIMARY + 1, sonavel_file_src_get_type()))
      failure = "the file source cannot be registered";
  });
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

}  // namespace shell::webext
