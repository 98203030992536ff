#include "shell/gtk/bulk_road.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gio/gunixfdlist.h>

#include "shell/webext/protocol.hpp"

namespace shell::gtk {

std::optional<std::filesystem::path> web_extensions_dir() {
  if (const char* dir = g_getenv("SONAVEL_WEB_EXTENSIONS_DIR")) return std::filesystem::path(dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto bin = exe.parent_path();
  for (const auto& dir : {bin / "webext", bin.parent_path() / "lib" / "sonavel"}) {
    if (std::filesystem::is_regular_file(dir / webext::kFileName, ec)) return dir;
  }
  return std::nullopt;
}

std::size_t bulk_min_bytes() {
  if (const char* text = g_getenv("SONAVEL_BULK_MIN_BYTES"); text && *text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (end && *end == '\0') return static_cast<std::size_t>(value);
  }
  return kBulkReplyMinBytes;
}

namespace {

gboolean refuse(WebKitUserMessage* message, const std::string& reason) {
  webkit_user_message_send_reply(message, webkit_user_message_new(webext::kRefused, g_variant_new("(s)", reason.c_str())));
  return TRUE;
}

// The one-time id an ask of `name` carries; nothing for another message, an empty
// id for a malformed one.
std::optional<std::string> asked_id(WebKitUserMessage* message, const char* name) {
  const char* asked = webkit_user_message_get_name(message);
  if (!asked || std::strcmp(asked, name) != 0) return std::nullopt;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return std::string();
  const char* id = nullptr;
  g_variant_get(params, "(&s)", &id);
  return std::string(id ? id : "");
}

// Replies with `fd` (taken over) as the only entry of the reply's descriptor list.
void reply_with_fd(WebKitUserMessage* message, const char* name, GVariant* params, int fd) {
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(name, params, fds));
  g_object_unref(fds);
}

}  // namespace

gboolean answer_file_message(WebKitUserMessage* message, FileStore& store) {
  auto id = asked_id(message, webext::kTakeFile);
  if (!id) return FALSE;
  auto file = store.take(*id);
  if (!file) return refuse(message, file.error());
  const auto size = static_cast<guint64>(file->size());
  reply_with_fd(message, webext::kFile, g_variant_new("(th)", size, 0), file->release());
  return TRUE;
}

gboolean answer_bulk_message(WebKitUserMessage* message, BulkStore& store) {
  auto id = asked_id(message, webext::kTake);
  if (!id) return FALSE;
  auto payload = store.take(*id);
  if (!payload) return refuse(message, payload.error());
  const auto size = static_cast<guint64>(payload->size());
  const char* reply_name = payload->packed() ? webext::kPackedPayload : webext::kPayload;
  reply_with_fd(message, reply_name, g_variant_new("(th)", size, 0), payload->release());
  return TRUE;
}

}  // namespace shell::gtk
