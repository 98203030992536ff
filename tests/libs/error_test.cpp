/*
 * Checks the error type's display and debug text, its conversion into the value returned to invoke
 * callers, the UTF-8 check, and the fatal-error path that moves a broken storage folder aside and
 * reports where it went. Each case table pairs one built error with the exact string expected, so
 * any change of wording fails its own row. The fatal-error tests work in temporary folders and use
 * a fake application that records each message dialog and answers it from a preset list.
 */
#include "libs/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using sonavel::AppError;

// OS errors show the system message followed by the error number in parentheses. The no-sleep
// kinds show a fixed text and drop the detail string. Config errors gain a prefix before the
// detail. The last row shows that bytes in a path that are not valid UTF-8 come out as different
// bytes in the display, not copied as they are.
TEST(AppError, DisplayTexts) {
  struct Case {
    AppError error;
    std::string display;
  } cases[] = {
      {AppError::io_errno(ENOENT), "No such file or directory (os error 2)"},
      {AppError::io(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)"},
      {AppError::io_message("stream did not contain valid UTF-8"), "stream did not contain valid UTF-8"},
      {AppError::shell("window not found"), "window not found"},
      {AppError::tag_reader("unsupported file"), "unsupported file"},
      {AppError::database("no such table: tracks"), "no such table: tracks"},
      {AppError::migration("checksum mismatch"), "checksum mismatch"},
      {AppError::no_sleep(AppError::NoSleepKind::DBus, "org.freedesktop.DBus.Error.ServiceUnknown"),
       "General D-Bus Error"},
      {AppError::no_sleep(AppError::NoSleepKind::InvalidResponse, "cookie missing"), "Invalid response from D-Bus"},
      {AppError::config("lock poisoned"), "An error occurred while manipulating the config: lock poisoned"},
      {AppError::unknown("it failed"), "it failed"},
      {AppError::playlist_not_found(), "Playlist not found"},
      {AppError::id_generation("/music/a.mp3"), "Failed to generate ID for path: /music/a.mp3"},
      {AppError::id3_no_tags("/music/b.flac"), "Failed to find ID3 tags for path: /music/b.flac"},
      {AppError::id_generation("/music/\xFFx.mp3"), "Failed to generate ID for path: /music/\xEF\xBF\xBDx.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// The debug form keeps what the display hides, such as the detail of the DBus no-sleep kind.
// Strings are quoted, and quotes, backslashes and newlines are escaped. The byte that is not valid
// UTF-8 is kept as a hex escape, where the display form replaces it.
TEST(AppError, DebugForms) {
  struct Case {
    AppError error;
    std::string debug;
  } cases[] = {
      {AppError::io_errno(ENOENT), R"(IO(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {AppError::io_errno(EACCES), R"(IO(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))"},
      {AppError::no_sleep(AppError::NoSleepKind::DBus, "ServiceUnknown"), R"(NoSleep(DBus("ServiceUnknown")))"},
      {AppError::playlist_not_found(), "PlaylistNotFound"},
      {AppError::id_generation("/music/a.mp3"), R"(IDGeneration("/music/a.mp3"))"},
      {AppError::id3_no_tags("/m/\"q\"\\\n\xFF.mp3"), R"(ID3NoTags("/m/\"q\"\\\n\xFF.mp3"))"},
      {AppError::database("no such table"), R"(Database("no such table"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// The invoke error carries only the display text, as one bare quoted string. The no-sleep detail
// given here is therefore not passed on to the caller.
TEST(AppError, InvokeErrorIsTheBareDisplayString) {
  EXPECT_EQ(sonavel::to_invoke_error(AppError::playlist_not_found()).dump(), R"("Playlist not found")");
  EXPECT_EQ(sonavel::to_invoke_error(AppError::no_sleep(AppError::NoSleepKind::DBus, "secret detail")).dump(),
            R"("General D-Bus Error")");
}

// Each bad row is a short byte sequence that the check must reject. debug_quoted makes the failing
// bytes readable in the failure message.
TEST(Utf8, Validation) {
  EXPECT_TRUE(sonavel::is_valid_utf8("plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"));
  for (std::string_view bad : {"\xFF", "\xC3", "\xE2\x82", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(sonavel::is_valid_utf8(bad)) << sonavel::debug_quoted(bad);
  }
}

// Each call renames the storage folder to a name built from the given time. When that name is
// taken, a numeric suffix is added. The first pass finds the bare name taken by the older copy and
// gets -2; the second pass finds -2 taken as well and gets -3.
TEST(FatalError, ResetKeepsTheFolderAsideUnderAFreeName) {
  sonavel::testing::TempDir dir;
  const auto storage = dir / "sonavel";
  // 2026-12-14 22:05:07 UTC
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1797285907)};
  dir.write("sonavel.broken-2026-12-14T22-05-07/config.toml", "older copy");
  for (const char* expected : {"sonavel.broken-2026-12-14T22-05-07-2", "sonavel.broken-2026-12-14T22-05-07-3"}) {
    SCOPED_TRACE(expected);
    // The previous pass moved the storage folder away, so each pass makes it again and writes into
    // its file the name it should end up under.
    dir.write("sonavel/config.toml", expected);
    auto moved = sonavel::move_storage_aside(storage, now);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, dir / expected);
    EXPECT_FALSE(std::filesystem::exists(storage));
    EXPECT_EQ(sonavel::testing::read_file(*moved / "config.toml"), expected);
  }
  EXPECT_EQ(sonavel::testing::read_file(dir / "sonavel.broken-2026-12-14T22-05-07/config.toml"), "older copy");
  // A storage folder that does not exist cannot be moved, and the result holds no path.
  EXPECT_FALSE(sonavel::move_storage_aside(dir / "missing", now));
}

// The fake app answers the first dialog with button 0. The test then finds the folder moved and a
// reset line in the log, so that answer leads to the reset. The dialog's default button must still
// be Exit, and the run ends with exit code 1.
TEST(FatalError, TheDialogDefaultsToExitAndAResetSaysWhereTheFolderWent) {
  sonavel::testing::TempDir dir;
  const auto storage = dir / "sonavel";
  dir.write("sonavel/sonavel.db", "library");
  sonavel::testing::LogCapture log;
  sonavel::testing::FakeApp app;
  app.message_answers_ = {0};
  sonavel::handle_fatal_error(app, AppError::database("file is not a database"), storage);
  ASSERT_EQ(app.message_dialogs_.size(), 1u);
  const auto& dialog = app.message_dialogs_[0];
  ASSERT_TRUE(dialog.default_button);
  EXPECT_EQ(dialog.buttons.at(static_cast<std::size_t>(*dialog.default_button)), "Exit");
  EXPECT_EQ(app.exit_code_, 1);
  std::filesystem::path kept;
  // After the reset the temporary folder should hold one entry, the moved folder. The loop keeps
  // the last entry it sees.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) kept = entry.path();
  ASSERT_TRUE(kept.filename().string().starts_with("sonavel.broken-")) << kept;
  EXPECT_EQ(sonavel::testing::read_file(kept / "sonavel.db"), "library");
  const auto messages = log.messages("sonavel::libs::error");
  // Two messages come from this log target. The second is the reset line, which names the old path
  // and the path the folder was kept as.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "Settings reset: the old folder " + storage.string() + " was kept as " + kept.string());
}

// The message quotes the error's display text, puts the folder on a line of its own, and offers
// Exit as the only button, which is also the default.
TEST(StorageFailure, TheDialogGivesTheReasonAndTheFolderAndOnlyExits) {
  const auto dialog = sonavel::storage_failure_dialog(AppError::io_errno(EACCES), "/home/ann/.config/sonavel");
  EXPECT_EQ(dialog.kind, shell::MessageKind::Error);
  EXPECT_EQ(dialog.message,
            "Sonavel cannot write to its settings folder: \"Permission denied (os error 13)\".\n\n"
            "/home/ann/.config/sonavel\n\nSonavel keeps its settings and library there and cannot start until the "
            "folder can be written.");
  EXPECT_EQ(dialog.buttons, std::vector<std::string>{"Exit"});
  EXPECT_EQ(dialog.default_button, 0);
}

}  // namespace
