#pragma once
// The window's side of the replies fetched out of band (shell/bulk.hpp): where the
// web-process extension that fetches them is found, and the answer to its requests.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <webkit2/webkit2.h>

#include "shell/bulk.hpp"

namespace shell::gtk {

// The folder that holds the extension: the test switch kWebExtensionsDirSwitch when
// set and in effect (also when it holds nothing, which turns the road off); else the `webext` folder beside
// the program in the build tree, or `../lib/sonavel` from an installed program's
// folder; nothing when neither holds the extension.
std::optional<std::filesystem::path> web_extensions_dir();

// Answers one message of the extension of `view`'s own page: the payload of a
// one-time id of `store` as a sealed memory file, or a refusal. FALSE for messages
// that are not the extension's (left to others).
gboolean answer_bulk_message(WebKitUserMessage* message, BulkStore& store);

// Answers one message of the extension of `view`'s own page asking for a file opened
// for it: the opened file of a one-time id of `store`, or a refusal. FALSE for
// messages that are not such asks (left to others).
gboolean answer_file_message(WebKitUserMessage* message, FileStore& store);

// Reply size from which a call that can fetch out of band gets only an id:
// the test switch kBulkMinBytesSwitch when set and in effect (tests send small replies
// that way), else kBulkReplyMinBytes.
std::size_t bulk_min_bytes();

// [main] Drops what `store` holds past its lifetime once that lifetime is up, so an
// entry nobody takes never outlives it by more than a moment (a reply's memory file,
// an opened file's descriptor): call after each put. The timer holds the store weakly,
// so a window that closes first takes its store with it.
template <class Payload>
void expire_when_due(const std::shared_ptr<OneTimeStore<Payload>>& store) {
  using Weak = std::weak_ptr<OneTimeStore<Payload>>;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(store->lifetime()).count();
  g_timeout_add_full(
      G_PRIORITY_LOW, static_cast<guint>(ms),
      [](gpointer data) {
        if (auto s = static_cast<Weak*>(data)->lock()) s->expire();
        return G_SOURCE_REMOVE;
      },
      new Weak(store), [](gpointer data) { delete static_cast<Weak*>(data); });
}

}  // namespace shell::gtk
