#pragma once
// The one error type of the native side. Operations that can fail return
// `Result<T>`; a failing command hands the page the error's display text.
#include <expected>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "shell/json.hpp"

namespace shell {
class App;
struct MessageDialogOptions;
}

namespace sonavel {

class AppError {
 public:
  enum class Kind {
    IO,
    Shell,
    TagReader,
    Database,
    Migration,
    NoSleep,
    Config,
    Unknown,
    PlaylistNotFound,
    IDGeneration,
    ID3NoTags,
  };
  enum class NoSleepKind { DBus, InvalidResponse };

  // An operating-system error: display "<strerror> (os error N)".
  static AppError io(std::error_code code);
  static AppError io_errno(int err);
  // Any other input/output failure with its own text.
  static AppError io_message(std::string message);
  static AppError shell(std::string message);
  static AppError tag_reader(std::string message);
  static AppError database(std::string message);
  static AppError migration(std::string message);
  // `detail`: the D-Bus error, shown only in the debug form.
  static AppError no_sleep(NoSleepKind kind, std::string detail = {});
  static AppError config(std::string message);
  static AppError unknown(std::string message);
  static AppError playlist_not_found();
  static AppError id_generation(std::filesystem::path path);
  static AppError id3_no_tags(std::filesystem::path path);

  Kind kind() const { return kind_; }
  NoSleepKind no_sleep_kind() const { return no_sleep_kind_; }
  const std::string& message() const { return message_; }
  const std::filesystem::path& path() const { return path_; }
  int os_error() const { return os_error_; }

  // The text shown to the user and sent to the page.
  std::string display() const;
  // "Variant(payload)" as written in log lines; "PlaylistNotFound" alone.
  std::string debug() const;

 private:
  AppError(Kind kind) : kind_(kind) {}
  Kind kind_;
  NoSleepKind no_sleep_kind_ = NoSleepKind::DBus;
  std::string message_;
  std::filesystem::path path_;
  int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, AppError>;

// The error value a failing command returns to the page: the bare display text.
shell::Json to_invoke_error(AppError error);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// Text as a double-quoted string with escapes (debug forms): quotes, backslashes and
// control characters escaped, invalid UTF-8 bytes written as \xNN.
std::string debug_quoted(std::string_view text);

// Path as text, invalid UTF-8 replaced by U+FFFD (display texts).
std::string path_lossy(const std::filesystem::path& path);
// Path in quoted form for log lines: double quotes, escaped quotes, backslashes and
// control characters, invalid UTF-8 bytes written as escapes.
std::string path_quoted(const std::filesystem::path& path);

// Renames the storage folder aside to "<name>.broken-<UTC date>T<time>" (unique: "-2",
// "-3" ... when taken) beside it; returns the new path.
Result<std::filesystem::path> move_storage_aside(const std::filesystem::path& storage_dir,
                                                 std::chrono::system_clock::time_point now);

// Reports an error that leaves the program without its library: logs it, asks the
// user in a blocking dialog whether to reset all settings or exit ("Exit" is the
// focused default), and ends the application with status 1 either way. A reset
// moves `storage_dir` aside (`move_storage_aside`) and logs where it went.
void handle_fatal_error(shell::App& app, const AppError& error, const std::filesystem::path& storage_dir);

// The message for a storage folder that cannot be written at start (its settings
// cannot be kept): the reason and the folder, with "Exit" as the one answer. Shown
// before the application exists, so its title is left to the shell.
shell::MessageDialogOptions storage_failure_dialog(const AppError& error, const std::filesystem::path& storage_dir);

}  // namespace sonavel
