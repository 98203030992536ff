#pragma once
// The shell's application API as plugins see it. It knows nothing of music.
//
// Threads: `App` methods marked [main] must run on the main (GTK) thread; use
// `run_on_main` from elsewhere. Everything else is safe from any thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "shell/args.hpp"
#include "shell/context.hpp"
#include "shell/json.hpp"
#include "shell/json_writer.hpp"
#include "shell/runtime.hpp"
#include "shell/state.hpp"

namespace shell {

class App;
class Window;

// ---------------------------------------------------------------- commands

struct InvokeRequest {
  std::string plugin;        // "database"
  std::string command;       // "get_all_tracks"
  Json args = Json::object();
  std::string window_label;  // the calling window ("main")
  std::string origin;        // origin of the calling web view's current URL
  bool bulk = false;         // the caller can take the answer out of band, packed (JsonText::packed)
};

// A command's answer: a JSON value, or the error value (for our plugins a JSON string).
using InvokeResult = std::expected<Json, Json>;

// An answer a command has already written as compact JSON text, for results too
// large to build as a `Json` value first (the library's track list). It must read
// back to the same value `dump_json` writes for what it stands for; the bytes may
// differ. Text marked ASCII (every non-ASCII character already a \u escape, the form
// the page receives) is handed on as it stands; other text is escaped on its way.
class JsonText {
 public:
  explicit JsonText(std::string text, JsonForm form = JsonForm::Utf8) : text_(std::move(text)), form_(form) {}
  // A list of records packed with its shared texts (`get_all_tracks_packed_json`), in
  // the ASCII form: only for a caller that can take its answer out of band
  // (`InvokeRequest::bulk`), whose page unpacks it.
  static JsonText packed(std::string text) {
    JsonText packed_text(std::move(text), JsonForm::Ascii);
    packed_text.packed_ = true;
    return packed_text;
  }
  const std::string& str() const { return text_; }
  bool is_ascii() const { return form_ == JsonForm::Ascii; }
  bool is_packed() const { return packed_; }
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
  JsonForm form_;
  bool packed_ = false;
};

// What a command answers with: a JSON value or ready JSON text, or the error value.
// An `InvokeResult` converts to it.
using CommandReply = std::expected<std::variant<Json, JsonText>, Json>;

// The shell's own refusal texts.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string unmanaged_state_text(std::string_view field, std::string_view command);

class Invocation {
 public:
  Invocation(App& app, const InvokeRequest& request) : app_(app), request_(request) {}

  App& app() const { return app_; }
  const InvokeRequest& request() const { return request_; }
  const std::string& command() const { return request_.command; }
  const Json& args() const { return request_.args; }

  // Reads argument `key` (camelCase) as T (see `ArgReader`). A missing key or a null
  // for a non-optional T gives the shell's "invalid args" text with the missing-key
  // reason; an unreadable value gives it with the reader's message.
  template <class T>
  std::expected<T, Json> arg(std::string_view key) const {
    auto it = request_.args.find(key);
    if (!request_.args.is_object() || it == request_.args.end() || it->is_null()) {
      if constexpr (is_optional<T>::value) {
        return T{};
      } else {
        return std::unexpected(Json(invalid_args_text(key, request_.command, missing_key_reason(request_.command, key))));
      }
    }
    if constexpr (is_optional<T>::value) {
      auto value = ArgReader<typename T::value_type>::read(*it);
      if (!value) return std::unexpected(Json(invalid_args_text(key, request_.command, value.error())));
      return T(std::move(*value));
    } else {
      auto value = ArgReader<T>::read(*it);
      if (!value) return std::unexpected(Json(invalid_args_text(key, request_.command, value.error())));
      return std::move(*value);
    }
  }

  // Looks up managed state T; `field` is the name the refusal text gives it ("dbState").
  template <class T>
  std::expected<std::shared_ptr<T>, Json> state(std::string_view field) const;

 private:
  template <class T> struct is_optional : std::false_type {};
  template <class T> struct is_optional<std::optional<T>> : std::true_type {};
  App& app_;
  const InvokeRequest& request_;
};

enum class CommandMode {
  Sync,   // runs on the main thread
  Async,  // runs on the runtime's blocking pool; may block it for a while
};

// A command written as a coroutine: it runs on the blocking pool and holds no thread
// while it awaits (e.g. the library lock), so any number of them may wait at once.
using AwaitableRun = std::function<boost::asio::awaitable<CommandReply>(Invocation&)>;

struct Command {
  Command() = default;
  Command(CommandMode mode_, std::function<CommandReply(Invocation&)> run_) : mode(mode_), run(std::move(run_)) {}
  explicit Command(AwaitableRun run_) : run_awaitable(std::move(run_)) {}

  CommandMode mode = CommandMode::Async;
  std::function<CommandReply(Invocation&)> run;
  AwaitableRun run_awaitable;  // set instead of `run` for coroutine commands (Async only)
};

// ---------------------------------------------------------------- menus, dialogs

enum class StandardItem { None, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, About };

struct AboutMetadata {
  std::string version;
  std::vector<std::string> authors;
  std::string website;
  std::string website_label;
  std::filesystem::path icon;
};

struct MenuItem {
  enum class Kind { Item, Separator, Submenu, Standard };
  Kind kind = Kind::Item;
  std::string id;           // Item
  std::string label;        // Item, Submenu ("&" marks the mnemonic)
  std::string accelerator;  // "CmdOrCtrl+T", "Ctrl+O"; empty: none
  bool enabled = true;
  StandardItem standard = StandardItem::None;
  std::optional<AboutMetadata> about;  // Standard About
  std::vector<MenuItem> children;      // Submenu

  static MenuItem item(std::string id, std::string label, std::string accelerator = {}) {
    MenuItem m; m.kind = Kind::Item; m.id = std::move(id); m.label = std::move(label); m.accelerator = std::move(accelerator); return m;
  }
  static MenuItem separator() { MenuItem m; m.kind = Kind::Separator; return m; }
  static MenuItem submenu(std::string label, std::vector<MenuItem> children) {
    MenuItem m; m.kind = Kind::Submenu; m.label = std::move(label); m.children = std::move(children); return m;
  }
  static MenuItem standard_item(StandardItem s, std::optional<AboutMetadata> about = std::nullopt) {
    MenuItem m; m.kind = Kind::Standard; m.standard = s; m.about = std::move(about); return m;
  }
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
  std::string title;                 // empty: the product name
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::vector<std::string> buttons;  // labels, left to right; empty: one "OK"
  // Index of the button that has the focus and answers Return; none: the toolkit's choice.
  std::optional<int> default_button;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> directory;
  std::string file_name;  // save dialogs: proposed name
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool folders = false;   // open dialogs: pick folders instead of files
};

// ---------------------------------------------------------------- windows

enum class Theme { None, Light, Dark };

struct WindowOptions {
  std::string label;
  std::string url;  // path inside the page ("index.html") or a full URL
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  Theme theme = Theme::None;
  bool visible = true;
  bool zoom_hotkeys = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // [main] for everything below.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  virtual void minimize() = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_focused() const = 0;
  // Asks the desktop to give this window the input focus; by default nothing happens.
  virtual void focus() {}
  virtual void toggle_maximize() = 0;
  virtual void start_dragging() = 0;
  virtual Theme theme() const = 0;
  virtual void set_theme(Theme theme) = 0;
  virtual void set_menu(std::vector<MenuItem> menu, std::function<void(Window&, const std::string& id)> on_event) = 0;
  virtual void set_menu_bar_visible(bool visible) = 0;
  virtual std::string url() const = 0;  // current URL, fragment included
  virtual void navigate(const std::string& url) = 0;
  virtual void eval(const std::string& script) = 0;
  virtual void set_zoom(double level) = 0;
  virtual bool devtools_open() const = 0;
  virtual void set_devtools_open(bool open) = 0;
  virtual void popup_menu(std::vector<MenuItem> menu, std::function<void(const std::string& id)> on_choice) = 0;
};

enum class PageLoadEvent { Started, Finished };
enum class RunEvent { Ready, ExitRequested, Exit };

// ---------------------------------------------------------------- plugins

struct Plugin {
  std::string name;
  std::string init_script;  // run at document start, top frame only; empty: none
  std::map<std::string, Command, std::less<>> commands;

  std::function<bool(Window&, const std::string& url)> on_navigation;  // false: refuse
  std::function<void(Window&, PageLoadEvent, const std::string& url)> on_page_load;
  std::function<void(Window&)> on_window_ready;
  std::function<void(Window&)> on_webview_ready;
  std::function<void(App&, RunEvent)> on_run_event;
  std::function<std::expected<void, std::string>(App&)> setup;
};

// ---------------------------------------------------------------- app

class App {
 public:
  virtual ~App() = default;

  StateRegistry& states() { return states_; }
  template <class T> bool manage(std::shared_ptr<T> value) { return states_.manage(std::move(value)); }
  template <class T> std::shared_ptr<T> try_state() const { return states_.get<T>(); }

  virtual Runtime& runtime() = 0;
  virtual const AppContext& context() const = 0;

  // Queues `task` on the main thread. From the main thread it still queues.
  virtual void run_on_main(std::function<void()> task) = 0;
  // Runs `task` on the main thread and waits for its result (runs inline when
  // already on the main thread).
  template <class F>
  auto run_on_main_sync(F&& task) -> decltype(task()) {
    using R = decltype(task());
    if (is_main_thread()) return task();
    std::packaged_task<R()> job(std::forward<F>(task));
    auto result = job.get_future();
    run_on_main([&job] { job(); });
    return result.get();
  }
  virtual bool is_main_thread() const = 0;

  // Broadcasts an event to every web view. Any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // [main] Windows by label.
  virtual Window* window(std::string_view label) = 0;
  virtual std::expected<Window*, std::string> create_window(const WindowOptions& options) = 0;

  // Dialogs. Any thread. The blocking one waits for the user's choice and returns
  // the index of the chosen button (or -1 when closed); the others call back on a
  // thread of their own.
  virtual int message_dialog_blocking(const MessageDialogOptions& options) = 0;
  // Shows a message dialog without waiting for it: `on_choice` (may be empty) gets
  // the index of the chosen button, or -1 when the dialog was closed, later on the
  // main thread. The caller's thread and the main loop go on meanwhile (the window
  // keeps drawing). Any thread.
  virtual void message_dialog(const MessageDialogOptions& options, std::function<void(int)> on_choice) {
    run_on_main([this, options, on_choice = std::move(on_choice)] {
      const int chosen = message_dialog_blocking(options);
      if (on_choice) on_choice(chosen);
    });
  }
  virtual void open_file_dialog(const FileDialogOptions& options,
                                std::function<void(std::vector<std::filesystem::path>)> on_done) = 0;
  virtual void save_file_dialog(const FileDialogOptions& options,
                                std::function<void(std::optional<std::filesystem::path>)> on_done) = 0;

  // Opens a URL with the desktop's handler (the launcher list of the opener).
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  // Folder of bundled resources (icons/icon.png ...).
  virtual std::filesystem::path resource_dir() const = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

 private:
  StateRegistry states_;
};

template <class T>
std::expected<std::shared_ptr<T>, Json> Invocation::state(std::string_view field) const {
  if (auto value = app_.try_state<T>()) return value;
  return std::unexpected(Json(unmanaged_state_text(field, request_.command)));
}

}  // namespace shell
