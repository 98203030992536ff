#pragma once
// The window's side of the replies fetched out of band (shell/bulk.hpp): where the
// web-process extension that fetches them is found, and the answer to its requests.
#include <filesystem>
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

}  // namespace shell::gtk
