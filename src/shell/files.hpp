#pragma once
// Small files a program keeps for itself (its settings, its windows' state): read
// without ever blocking or loading more than a bound, written so that a crash never
// leaves half a file, and private to the user. What the program creates (folders
// 0700, files 0600) is private; files and folders that already exist keep their modes.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace shell::files {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `folder` and every missing ancestor with mode 0700. Folders that exist
// already are left as they are.
std::error_code create_private_folders(const std::filesystem::path& folder);

// Creates an empty file with mode 0600 where nothing stands yet (links are not
// followed); an existing file is left as it is.
std::error_code create_private_file(const std::filesystem::path& file);

struct ReadResult {
  enum class Status { Missing, Read, NotRegular, TooLarge, Unreadable };
  Status status = Status::Missing;
  std::string bytes;     // Read
  std::string reason;    // every status but Missing and Read: what was wrong, for a log line
  std::error_code error; // Unreadable
};

// Reads a file of at most `limit` bytes without ever blocking: only a regular file
// (or a link to one) is opened, non-blocking so that one turned into a FIFO meanwhile
// does not hold the caller, and no more than `limit` + 1 bytes are read of it.
ReadResult read_small_file(const std::filesystem::path& path, std::size_t limit);

// The errors of a write refused because what stands at the name, or where a link at
// the name leads, is no regular file: a folder, FIFO, device or socket is neither
// written to nor replaced. The message says what stands there, e.g. "it is a link to
// a device, not to a regular file; the device is left as it is".
const std::error_category& not_regular_category();

// The refusal above for `path` (links followed): empty when a regular file or nothing
// stands there, or when that cannot be told (the write then fails on its own).
std::error_code refuse_not_regular(const std::filesystem::path& path);

// Writes `text` to `path` so that the file is always either the old or the new text:
// a temporary file of a name no other writer uses is written beside it, flushed to
// disk and renamed over it. A link at `path` stays a link (its target is written, or
// created when it does not exist yet). Only a regular file is ever replaced: anything
// else at `path` or where its link leads is left as it is and the write answers an
// error of `not_regular_category()`. Missing folders are made private
// (`create_private_folders`); a new file is private, an existing one keeps its mode.
// Where no such rename can be made (a bind-mounted file, a folder that cannot be
// written while the file can) the file is rewritten in place instead.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view text);

// Name of the temporary file a save of `target` by process `pid` writes first.
std::string temporary_save_name(const std::filesystem::path& target, long pid, unsigned n);

// Removes the temporary files that saves of `path` by processes that are gone left
// beside it; returns how many.
std::size_t remove_interrupted_saves(const std::filesystem::path& path);

}  // namespace shell::files
