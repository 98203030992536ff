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
// It runs inside the web process, so anything in the page can call it: the window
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
#include "shell/webext/protocol.hpp"

namespace {

using namespace shell::webext;

WebKitWebExtension* g_extension = nullptr;

// One fetch in flight: the page's callback and its context, kept alive until the
// window has answered.
struct Fetch {
  JSCContext* context;
  JSCValue* callback;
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
  const bool packed = name && std::strcmp(name, kPackedPayload) == 0;
  if (name && (packed || std::strcmp(name, kPayload) == 0) && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(th)"))) {
    guint64 length = 0;
    gint32 index = -1;
    g_variant_get(params, "(th)", &length, &index);
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;  // our own copy of the descriptor
    if (fd < 0) {
      std::string reason = error ? error->message : "the reply carries no payload";
      g_clear_error(&error);
      fail(fetch, reason);
    } else {
      deliver(fetch, fd, length, packed);
    }
  } else if (name && std::strcmp(name, kRefused) == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    const char* reason = nullptr;
    g_variant_get(params, "(&s)", &reason);
    fail(fetch, reason ? reason : "refused");
  } else {
    fail(fetch, "an unexpected reply");
  }
  g_object_unref(reply);
}

// The page's function. `page_id` names the page whose window object got it.
void take(const char* id, JSCValue* callback, gpointer page_id) {
  if (!callback || !jsc_value_is_function(callback)) return;
  JSCContext* context = jsc_value_get_context(callback);
  auto* fetch = new Fetch{JSC_CONTEXT(g_object_ref(context)), JSC_VALUE(g_object_ref(callback))};
  WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id)) : nullptr;
  if (!page) return fail(fetch, "the page is gone");
  WebKitUserMessage* message = webkit_user_message_new(kTake, g_variant_new("(s)", id ? id : ""));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, fetch);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(context, kPageFunction, G_CALLBACK(take),
                                              GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE, 2,
                                              G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* version = jsc_value_new_number(context, kVersion);
  jsc_value_object_set_property(function, "version", version);
  g_object_unref(version);
  jsc_context_set_value(context, kPageFunction, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
