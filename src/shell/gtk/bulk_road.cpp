/*
 * Serves the web-process extension's requests for one-time payloads. A shared template matches the
 * message name, takes the id from the store, and replies with the payload's descriptor and length
 * or with the store's reason for refusing. Two helpers find the extension's folder and read the
 * out-of-band size threshold, and a test switch can override each of them.
 */
#include "shell/gtk/bulk_road.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gio/gunixfdlist.h>

#include "shell/test_switches.hpp"
#include "shell/webext/protocol.hpp"

namespace shell::gtk {

std::optional<std::filesystem::path> web_extensions_dir() {
  if (const char* dir = test_switch(kWebExtensionsDirSwitch)) return std::filesystem::path(dir);
  std::error_code ec;
  // The program's real file is resolved through procfs, so a symlinked launcher still finds the
  // folders next to the program itself.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto bin = exe.parent_path();
  for (const auto& dir : {bin / "webext", bin.parent_path() / "lib" / "sonavel"}) {
    if (std::filesystem::is_regular_file(dir / webext::kFileName, ec)) return dir;
  }
  return std::nullopt;
}

std::size_t bulk_min_bytes() {
  if (const char* text = test_switch(kBulkMinBytesSwitch); text && *text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // A value is used only if every character is a digit: "4096" gives 4096, while "4k" stops at
    // 'k' and the default is used instead.
    if (end && *end == '\0') return static_cast<std::size_t>(value);
  }
  return kBulkReplyMinBytes;
}

namespace {

// Answers an ask of `asked` from the extension with what `store` keeps under its
// one-time id: the descriptor in the reply's list, "(th)" its length and index, under
// the name `reply_name` gives the payload; or a refusal, "(s)" the reason. FALSE for
// another message.
template <class Payload, class ReplyName>
gboolean answer_take(WebKitUserMessage* message, const char* asked, OneTimeStore<Payload>& store, ReplyName reply_name) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, asked) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* id = nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) g_variant_get(params, "(&s)", &id);
  // Parameters of any other shape are not dropped; they still get an answer, decided by the
  // store's lookup.
  auto payload = store.take(id ? id : "");
  if (!payload) {
    webkit_user_message_send_reply(message, webkit_user_message_new(webext::kRefused, g_variant_new("(s)", payload.error().c_str())));
    return TRUE;
  }
  // The size and the reply name are read before release() gives up the descriptor.
  const auto size = static_cast<guint64>(payload->size());
  const char* reply = reply_name(*payload);
  int fd = payload->release();
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  // The handle 0 in "(th)" is the descriptor's index in fds.
  webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(reply, g_variant_new("(th)", size, 0), fds));
  g_object_unref(fds);
  return TRUE;
}

}  // namespace

gboolean answer_file_message(WebKitUserMessage* message, FileStore& store) {
  return answer_take(message, webext::kTakeFile, store, [](const OpenedFile&) { return webext::kFile; });
}

gboolean answer_bulk_message(WebKitUserMessage* message, BulkStore& store) {
  return answer_take(message, webext::kTake, store, [](const SealedText& payload) {
    return payload.packed() ? webext::kPackedPayload : webext::kPayload;
  });
}

}  // namespace shell::gtk
