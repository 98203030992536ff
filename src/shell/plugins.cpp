/*
 * Builds the log plugin and the prevent-default plugin. The log plugin's setup names the log file,
 * registers its path as LogFile and installs one logger feeding standard output, the pages and
 * that file. Its async command "log" maps the page's numbered level back to a record level and
 * writes the message under the target "webview". page_level and level_from_page translate between
 * the two scales, 5 for error down to 1 for trace.
 */
#include "shell/plugins.hpp"

#include "shell/keys.hpp"

namespace shell {

int page_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 5;
    case log::Level::Warn: return 4;
    case log::Level::Info: return 3;
    case log::Level::Debug: return 2;
    case log::Level::Trace: return 1;
  }
  // Reached only for a value outside the enumerators, which pages are then shown as info.
  return 3;
}

std::optional<log::Level> level_from_page(std::int64_t level) {
  switch (level) {
    case 5: return log::Level::Error;
    case 4: return log::Level::Warn;
    case 3: return log::Level::Info;
    case 2: return log::Level::Debug;
    case 1: return log::Level::Trace;
    // Any number outside 1 to 5, such as 0 or 6, gives nullopt, which the command reports as an
    // invalid level argument.
    default: return std::nullopt;
  }
}

Plugin log_plugin(LogSettings settings) {
  Plugin p;
  p.name = "log";
  p.setup = [settings](App& app) -> std::expected<void, std::string> {
    // A folder of /x and a file_name of app give /x/app.log.
    auto path = settings.folder / (settings.file_name + ".log");
    log::FileSink file(path, settings.max_file_size);
    app.manage(std::make_shared<LogFile>(LogFile{std::move(path)}));
    log::Sink to_pages = [&app](const log::Record& record, std::string_view line) {
      app.emit("log://log", Json{{"level", page_level(record.level)}, {"message", std::string(line)}});
    };
    log::install(settings.filter, {log::stdout_sink(), std::move(to_pages), file.sink()});
    return {};
  };
  p.commands["log"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto level = inv.arg<std::int64_t>("level");
    // A missing or mistyped argument hands back the error that inv.arg produced.
    if (!level) return std::unexpected(level.error());
    auto message = inv.arg<std::string>("message");
    if (!message) return std::unexpected(message.error());
    auto lvl = level_from_page(*level);
    if (!lvl) return std::unexpected(Json(invalid_args_text("level", inv.command(), "expected a level from 1 to 5")));
    // The enabled check skips the write when the filter excludes target "webview" at that level.
    if (log::enabled(*lvl, "webview")) log::write(*lvl, "webview", *message);
    return Json(nullptr);
  }};
  return p;
}

Plugin prevent_default_plugin(std::uint32_t flags) {
  Plugin p;
  p.name = "prevent-default";
  p.init_script = prevent_default_script(flags);
  return p;
}

}  // namespace shell
