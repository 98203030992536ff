// The program's web-process extension: one function in the page's own world that
// fetches a reply the window kept out of band (shell/bulk.hpp) and builds its value
// right in the page's JavaScript context, without the copies and the serialisation
// of the script-message reply.
//
//   __SONAVEL_BULK__(id, callback)
//       Asks the window for the payload of the one-time id; later calls
//       callback(null, value), or callback(reason) when the window refuses the id or
//       the payload cannot be read. The function's `version` says what it speaks.
//
//   __SONAVEL_FILE__(id, callback)
//       Asks the window for the local file opened for the page under the one-time id
//       (the asset protocol's "open" command) and calls callback(null, url) with a URL
//       a media element plays it from (shell/webext/file_source.hpp), or
//       callback(reason).
//   __SONAVEL_FILE__.release(url)
//       Closes the file behind such a URL; the page calls it when it no longer plays it.
//   __SONAVEL_FILE__.progress(url)
//       How many bytes the media pipelines have read from the file behind such a URL
//       so far, -1 when it names none: a slow read shows that it goes on.
//
// They run inside the web process, so anything in the page can call them: the window
// decides what it hands out (only a payload a command just made for this page, once).
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/unpack_script.hpp"
#include "shell/webext/file_source.hpp"
#include "shell/webext/protocol.hpp"

namespace {

using namespace shell::webext;

WebKitWebExtension* g_extension = nullptr;

// One fetch in flight: the page's callback and its context, kept alive until the
// window has answered.
struct Fetch {
  JSCContext* context;
  JSCValue* callback;
  bool file;  // a local file opened for the page, not a reply kept out of band
  guint64 page_id;
};

void settle(Fetch* fetch, JSCValue* error, JSCValue* value) {
  if (JSCValue* result = jsc_value_function_call(fetch->callback, JSC_TYPE_VALUE, error, JSC_TYPE_VALUE, value, G_TYPE_NONE))
    g_object_unref(result);
  g_object_unref(error);
  g_object_unref(value);
  g_object_unref(fetch->callback);
  g_object_unref(fetch->context);
  delete fetch;
}

void fail(Fetch* fetch, const std::string& reason) {
  settle(fetch, jsc_value_new_string(fetch->context, reason.c_str()), jsc_value_new_undefined(fetch->context));
}

// The context's pending exception as "<prefix><message>", cleared; none when there is none.
std::optional<std::string> take_exception(JSCContext* context, const char* prefix) {
  JSCException* exception = jsc_context_get_exception(context);
  if (!exception) return std::nullopt;
  std::string reason = std::string(prefix) + jsc_exception_get_message(exception);
  jsc_context_clear_exception(context);
  return reason;
}

// Builds the value from the payload's memory file; the mapping and the descriptor are
// gone again before this returns.
void deliver(Fetch* fetch, int fd, guint64 length, bool packed) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || static_cast<guint64>(info.st_size) < length + 1) {
    close(fd);
    return fail(fetch, "the reply's payload is shorter than announced");
  }
  void* mapped = mmap(nullptr, length + 1, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return fail(fetch, std::string("cannot map the reply's payload: ") + std::strerror(errno));
  const char* text = static_cast<const char*>(mapped);
  JSCValue* value = nullptr;
  jsc_context_clear_exception(fetch->context);
  // The text must end exactly where announced: no NUL inside, one after it.
  if (text[length] == '\0' && !std::memchr(text, 0, length)) value = jsc_value_new_from_json(fetch->context, text);
  munmap(mapped, length + 1);
  if (auto reason = take_exception(fetch->context, "the reply's payload is not JSON: ")) {
    if (value) g_object_unref(value);
    return fail(fetch, *reason);
  }
  if (!value) return fail(fetch, "the reply's payload is not JSON text");
  if (packed) {
    // The records, built in the page's context with the bridge script's own unpacking.
    const std::string source = "(" + std::string(shell::kUnpackFunction) + ")";
    JSCValue* unpack = jsc_context_evaluate(fetch->context, source.c_str(), static_cast<gssize>(source.size()));
    JSCValue* records = unpack && jsc_value_is_function(unpack)
                            ? jsc_value_function_call(unpack, JSC_TYPE_VALUE, value, G_TYPE_NONE)
                            : nullptr;
    if (unpack) g_object_unref(unpack);
    g_object_unref(value);
    if (auto reason = take_exception(fetch->context, "the reply's payload cannot be unpacked: ")) {
      if (records) g_object_unref(records);
      return fail(fetch, *reason);
    }
    if (!records) return fail(fetch, "the reply's payload cannot be unpacked");
    value = records;
  }
  settle(fetch, jsc_value_new_null(fetch->context), value);
}

// A refusal of the window, "(s)", as the reason; nothing for another reply.
std::optional<std::string> refusal(WebKitUserMessage* reply) {
  const char* name = webkit_user_message_get_name(reply);
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!name || std::strcmp(name, kRefused) != 0 || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)")))
    return std::nullopt;
  const char* reason = nullptr;
  g_variant_get(params, "(&s)", &reason);
  return std::string(reason ? reason : "refused");
}

// The descriptor at `index` of the reply's list (our own copy), or -1 with the reason.
int reply_fd(WebKitUserMessage* reply, gint32 index, std::string& reason) {
  GError* error = nullptr;
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fd < 0) reason = error ? error->message : "the reply carries no payload";
  g_clear_error(&error);
  return fd;
}

// Keeps the opened file for the page's media elements and hands the page the URL that
// names it (shell/webext/file_source.hpp).
void deliver_playable(Fetch* fetch, int fd, guint64 page_id) {
  if (auto registered = register_file_source(); !registered) {
    close(fd);
    return fail(fetch, registered.error());
  }
  auto url = playable_files().put(page_id, fd);
  if (!url) return fail(fetch, url.error());
  settle(fetch, jsc_value_new_null(fetch->context), jsc_value_new_string(fetch->context, url->c_str()));
}

void on_reply(GObject* page, GAsyncResult* result, gpointer data) {
  auto* fetch = static_cast<Fetch*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  if (!reply) {
    std::string reason = error ? error->message : "no reply";
    g_clear_error(&error);
    return fail(fetch, reason);
  }
  const char* name = webkit_user_message_get_name(reply);
  GVariant* params = webkit_user_message_get_parameters(reply);
  const bool packed = name && !fetch->file && std::strcmp(name, kPackedPayload) == 0;
  const bool expected = name && (fetch->file ? std::strcmp(name, kFile) == 0 : packed || std::strcmp(name, kPayload) == 0);
  if (expected && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(th)"))) {
    guint64 length = 0;
    gint32 index = -1;
    g_variant_get(params, "(th)", &length, &index);
    std::string reason;
    int fd = reply_fd(reply, index, reason);
    if (fd < 0) fail(fetch, reason);
    else if (fetch->file) deliver_playable(fetch, fd, fetch->page_id);
    else deliver(fetch, fd, length, packed);
  } else if (auto reason = refusal(reply)) {
    fail(fetch, *reason);
  } else {
    fail(fetch, "an unexpected reply");
  }
  g_object_unref(reply);
}

// Asks the window of the page `page_id` names (the page whose window object got the
// function) for what the id was kept for; the reply settles the callback.
void ask_window(bool file, const char* id, JSCValue* callback, gpointer page_id) {
  if (!callback || !jsc_value_is_function(callback)) return;
  JSCContext* context = jsc_value_get_context(callback);
  auto* fetch = new Fetch{JSC_CONTEXT(g_object_ref(context)), JSC_VALUE(g_object_ref(callback)), file,
                           GPOINTER_TO_SIZE(page_id)};
  WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id)) : nullptr;
  if (!page) return fail(fetch, "the page is gone");
  WebKitUserMessage* message = webkit_user_message_new(file ? kTakeFile : kTake, g_variant_new("(s)", id ? id : ""));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, fetch);
}

// The page's functions.
void take(const char* id, JSCValue* callback, gpointer page_id) { ask_window(false, id, callback, page_id); }
void take_file(const char* id, JSCValue* callback, gpointer page_id) { ask_window(true, id, callback, page_id); }

void release_file(const char* url, gpointer) {
  if (url) playable_files().release(url);
}

double file_progress(const char* url, gpointer) {
  return url ? static_cast<double>(playable_files().bytes_read(url)) : -1;
}

// Sets the page's function `name`; returns it (ours to unref).
JSCValue* set_page_function(JSCContext* context, WebKitWebPage* page, const char* name, GCallback function, int version) {
  JSCValue* value = jsc_value_new_function(context, name, function, GSIZE_TO_POINTER(webkit_web_page_get_id(page)),
                                           nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* number = jsc_value_new_number(context, version);
  jsc_value_object_set_property(value, "version", number);
  g_object_unref(number);
  jsc_context_set_value(context, name, value);
  return value;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // A new document: the files the old one was given are closed (a pipeline still
  // reading one has a descriptor of its own).
  playable_files().release_page(webkit_web_page_get_id(page));
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_object_unref(set_page_function(context, page, kPageFunction, G_CALLBACK(take), kVersion));
  JSCValue* file = set_page_function(context, page, kFilePageFunction, G_CALLBACK(take_file), kFileVersion);
  JSCValue* release = jsc_value_new_function(context, "release", G_CALLBACK(release_file), nullptr, nullptr, G_TYPE_NONE,
                                             1, G_TYPE_STRING);
  jsc_value_object_set_property(file, "release", release);
  g_object_unref(release);
  JSCValue* progress = jsc_value_new_function(context, "progress", G_CALLBACK(file_progress), nullptr, nullptr,
                                              G_TYPE_DOUBLE, 1, G_TYPE_STRING);
  jsc_value_object_set_property(file, "progress", progress);
  g_object_unref(progress);
  g_object_unref(file);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
