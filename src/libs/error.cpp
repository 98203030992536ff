/*
 * Builds and renders the program's single error value: static constructors set a kind plus one
 * payload (a message, a path, an OS error number or a D-Bus sub-kind). display() turns the value
 * into text for the user, and debug() turns it into a "Variant(payload)" form for logs. Two
 * helpers render byte strings as text: one replaces invalid UTF-8 for the user, the other escapes
 * it inside quotes for logs. The rest handles a fatal error. It logs the debug form, shows a
 * blocking dialog, may rename the storage folder aside, then exits, and a separate builder
 * prepares the dialog for an unwritable storage folder.
 */
#include "libs/error.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/log.hpp"
#include "shell/utf8.hpp"

namespace sonavel {

namespace {

using shell::utf8_sequence_at;

// Walks by UTF-8 sequences, so a multi-byte character is copied whole and only broken bytes are
// escaped; e.g. the bytes 0x41 0xFF 0x0A come out as "A\xFF\n" with the quotes.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_at(s, i);
    // A zero length marks a byte that starts no valid sequence; it is written as \xNN with
    // upper-case hex and the walk moves on by one byte, so the loop always advances.
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (len == 1) {
      const char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// The kind of an operating-system error, as named in debug forms.
std::string_view errno_kind(int err) {
  // Several codes can share one name (EACCES and EPERM both give PermissionDenied); any code not
  // listed gives "Uncategorized".
  switch (err) {
    case E2BIG: return "ArgumentListTooLong";
    case EACCES: case EPERM: return "PermissionDenied";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EBUSY: return "ResourceBusy";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EDEADLK: return "Deadlock";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EEXIST: return "AlreadyExists";
    case EFBIG: return "FileTooLarge";
    case EHOSTUNREACH: return "HostUnreachable";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENOENT: return "NotFound";
    case ENOMEM: return "OutOfMemory";
    case ENOSPC: return "StorageFull";
    case ENOSYS: return "Unsupported";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENOTCONN: return "NotConnected";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EPIPE: return "BrokenPipe";
    case EROFS: return "ReadOnlyFilesystem";
    case ESPIPE: return "NotSeekable";
    case ESTALE: return "StaleNetworkFileHandle";
    case ETIMEDOUT: return "TimedOut";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    case EAGAIN: return "WouldBlock";
    default: return "Uncategorized";
  }
}

}  // namespace

// Codes from other categories become plain message errors with os_error_ left at 0, so debug()
// shows them in the IO("...") form.
AppError AppError::io(std::error_code code) {
  // Only operating-system error numbers get the "(os error N)" form.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return io_message(code.message());
  }
  AppError e(Kind::IO);
  e.os_error_ = code.value();
  // E.g. a generic code with value 2 gives "<its message> (os error 2)", and debug() later uses
  // the stored number.
  e.message_ = fmt::format("{} (os error {})", code.message(), code.value());
  return e;
}

// Raw errno values are wrapped in the generic category, so they always take the os-error path of
// io().
AppError AppError::io_errno(int err) { return io(std::error_code(err, std::generic_category())); }

AppError AppError::io_message(std::string message) {
  AppError e(Kind::IO);
  e.message_ = std::move(message);
  return e;
}

// Each expansion defines a factory that sets only the kind and the message; the macro is undefined
// right after so the name stays local to this file.
#define SONAVEL_TEXT_VARIANT(fn, kind)          \
  AppError AppError::fn(std::string message) { \
    AppError e(Kind::kind);                    \
    e.message_ = std::move(message);           \
    return e;                                  \
  }
SONAVEL_TEXT_VARIANT(shell, Shell)
SONAVEL_TEXT_VARIANT(tag_reader, TagReader)
SONAVEL_TEXT_VARIANT(database, Database)
SONAVEL_TEXT_VARIANT(migration, Migration)
SONAVEL_TEXT_VARIANT(config, Config)
SONAVEL_TEXT_VARIANT(unknown, Unknown)
#undef SONAVEL_TEXT_VARIANT

AppError AppError::no_sleep(NoSleepKind kind, std::string detail) {
  // The detail is kept in message_, but display() prints a fixed sentence per sub-kind, so only
  // debug() shows it.
  AppError e(Kind::NoSleep);
  e.no_sleep_kind_ = kind;
  e.message_ = std::move(detail);
  return e;
}

AppError AppError::playlist_not_found() { return AppError(Kind::PlaylistNotFound); }

AppError AppError::id_generation(std::filesystem::path path) {
  AppError e(Kind::IDGeneration);
  e.path_ = std::move(path);
  return e;
}

AppError AppError::id3_no_tags(std::filesystem::path path) {
  AppError e(Kind::ID3NoTags);
  e.path_ = std::move(path);
  return e;
}

// Kinds that carry their own text return it unchanged; the others compose a fixed sentence, with
// paths made readable by path_lossy. The return after the switch is reached only for a value
// outside the enumerators.
std::string AppError::display() const {
  switch (kind_) {
    case Kind::IO:
    case Kind::Shell:
    case Kind::TagReader:
    case Kind::Database:
    case Kind::Migration:
    case Kind::Unknown:
      return message_;
    case Kind::NoSleep:
      return no_sleep_kind_ == NoSleepKind::DBus ? "General D-Bus Error" : "Invalid response from D-Bus";
    case Kind::Config:
      return "An error occurred while manipulating the config: " + message_;
    case Kind::PlaylistNotFound:
      return "Playlist not found";
    case Kind::IDGeneration:
      return "Failed to generate ID for path: " + path_lossy(path_);
    case Kind::ID3NoTags:
      return "Failed to find ID3 tags for path: " + path_lossy(path_);
  }
  return message_;
}

// Payloads are quoted with escapes, so newlines, control characters and invalid bytes cannot split
// or corrupt a log line.
std::string AppError::debug() const {
  switch (kind_) {
    case Kind::IO:
      if (os_error_ != 0) {
        // For OS errors the text is rebuilt from strerror rather than message_, giving e.g. IO(Os
        // { code: 2, kind: NotFound, message: "<strerror text>" }).
        return fmt::format("IO(Os {{ code: {}, kind: {}, message: {} }})", os_error_, errno_kind(os_error_),
                           quote_text(std::strerror(os_error_)));
      }
      return fmt::format("IO({})", quote_text(message_));
    case Kind::Shell: return fmt::format("Shell({})", quote_text(message_));
    case Kind::TagReader: return fmt::format("TagReader({})", quote_text(message_));
    case Kind::Database: return fmt::format("Database({})", quote_text(message_));
    case Kind::Migration: return fmt::format("Migration({})", quote_text(message_));
    case Kind::NoSleep:
      return no_sleep_kind_ == NoSleepKind::DBus ? fmt::format("NoSleep(DBus({}))", quote_text(message_))
                                                 : fmt::format("NoSleep(InvalidResponse({}))", quote_text(message_));
    case Kind::Config: return fmt::format("Config({})", quote_text(message_));
    case Kind::Unknown: return fmt::format("Unknown({})", quote_text(message_));
    case Kind::PlaylistNotFound: return "PlaylistNotFound";
    case Kind::IDGeneration: return fmt::format("IDGeneration({})", path_quoted(path_));
    case Kind::ID3NoTags: return fmt::format("ID3NoTags({})", path_quoted(path_));
  }
  return "Unknown";
}

// Only the display text reaches the page; the kind and raw payload stay on the native side.
shell::Json to_invoke_error(AppError error) { return shell::Json(error.display()); }

// Same walk as quote_text, but each byte that starts no valid sequence becomes one U+FFFD and
// valid sequences are copied whole; e.g. the bytes a, 0xFF, b give a, U+FFFD, b.
std::string path_lossy(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) {
      // These three bytes are the UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

std::string path_quoted(const std::filesystem::path& path) { return quote_text(path.native()); }

std::string debug_quoted(std::string_view text) { return quote_text(text); }

bool is_valid_utf8(std::string_view text) { return shell::is_valid_utf8(text); }

namespace {

// `<folder>.broken-<UTC date and time>` beside the folder, with "-2", "-3" ... added
// when that name is taken.
std::filesystem::path aside_name(const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  // The time is cut to whole seconds and written with hyphens instead of colons, so the result is
  // a plain folder name.
  const std::string base =
      fmt::format("{}.broken-{:%Y-%m-%dT%H-%M-%S}", folder.filename().string(),
                  std::chrono::floor<std::chrono::seconds>(now));
  std::filesystem::path candidate = folder.parent_path() / base;
  std::error_code ec;
  // symlink_status counts even a dangling link with that name as taken; the suffix starts at 2, so
  // candidates run base, base-2, base-3 and so on.
  for (int n = 2; std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found; ++n)
    candidate = folder.parent_path() / fmt::format("{}-{}", base, n);
  return candidate;
}

}  // namespace

Result<std::filesystem::path> move_storage_aside(const std::filesystem::path& storage_dir,
                                                 std::chrono::system_clock::time_point now) {
  // A path that ends in a separator has an empty filename, e.g. "/x/data/" is treated as
  // "/x/data", so the folder itself is renamed.
  const auto folder = storage_dir.has_filename() ? storage_dir : storage_dir.parent_path();
  const auto target = aside_name(folder, now);
  std::error_code ec;
  // The target lies in the same parent folder, so the rename stays within one file system; any
  // failure is returned as an IO error.
  std::filesystem::rename(folder, target, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  return target;
}

void handle_fatal_error(shell::App& app, const AppError& error, const std::filesystem::path& storage_dir) {
  constexpr std::string_view kTarget = "sonavel::libs::error";
  // The log gets the debug form with kind and raw payload, while the dialog below shows only
  // display().
  shell::log::error(kTarget, "Something went terribly wrong: {}", error.debug());
  shell::MessageDialogOptions dialog;
  dialog.kind = shell::MessageKind::Error;
  dialog.title = app.context().identity.product_name;
  dialog.message = fmt::format(
      "发生严重错误：\"{}\"。重置 Sonavel 可能有助于"
      "解决问题。如果问题持续出现，请访问 {} 反馈。",
      error.display(), app.context().identity.homepage_label);
  // The order sets the indices: 0 is "Reset settings" and 1 is "Exit"; default_button and the
  // check below depend on it.
  dialog.buttons = {"Reset settings", "Exit"};
  // Return and Space choose "Exit": resetting takes a deliberate choice.
  dialog.default_button = 1;
  // Any result other than 0 skips the reset.
  if (app.message_dialog_blocking(dialog) == 0) {
    // The folder is kept under another name, so nothing the user had is lost.
    if (auto moved = move_storage_aside(storage_dir, std::chrono::system_clock::now())) {
      shell::log::warn(kTarget, "Settings reset: the old folder {} was kept as {}", path_lossy(storage_dir),
                       path_lossy(*moved));
    } else {
      // A failed rename is only logged; the exit below follows either way.
      shell::log::error(kTarget, "Failed to reset settings: {}", moved.error().display());
    }
  }
  app.exit(1);
}

// Only builds the options; showing them is left to the caller. The folder path goes through
// path_lossy so any bytes in it can be shown.
shell::MessageDialogOptions storage_failure_dialog(const AppError& error, const std::filesystem::path& storage_dir) {
  shell::MessageDialogOptions dialog;
  dialog.kind = shell::MessageKind::Error;
  dialog.message = fmt::format(
      "Sonavel cannot write to its settings folder: \"{}\".\n\n{}\n\nSonavel keeps its settings and library there "
      "and cannot start until the folder can be written.",
      error.display(), path_lossy(storage_dir));
  // With a single button, index 0 is both the default and the only answer.
  dialog.buttons = {"Exit"};
  dialog.default_button = 0;
  return dialog;
}

}  // namespace sonavel
