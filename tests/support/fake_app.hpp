/*
 * Stands in for the shell App in plugin tests. Main-thread work runs inline on the caller, and
 * events, dialogs, opened URLs and exit codes are recorded in public fields; windows are
 * FakeWindow records. Tests queue dialog answers, register plugins with add_plugin (which runs
 * their setup against this app), and call commands through invoke, which sends them through a
 * shell::Bridge. One mutex guards the event list and the dialog queues and records against
 * concurrent callers.
 */
#pragma once
// A shell App without a display, for plugin tests: the "main thread" is the caller's
// thread, events and dialogs are recorded, and windows are plain records.
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace sonavel::testing {

// Records each call in public fields for tests to inspect. start_dragging does nothing, and
// focused_ is never changed, so it stays true.
class FakeWindow final : public shell::Window {
 public:
  // Label, visibility, theme and URL start from options, and options_ keeps the whole set.
  explicit FakeWindow(shell::WindowOptions options) : options_(std::move(options)), label_(options_.label),
                                                     visible_(options_.visible), theme_(options_.theme), url_(options_.url) {}
  const std::string& label() const override { return label_; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  bool is_visible() const override { return visible_; }
  void minimize() override { minimized_ = true; }
  bool is_minimized() const override { return minimized_; }
  bool is_focused() const override { return focused_; }
  void toggle_maximize() override { maximized_ = !maximized_; }
  void start_dragging() override {}
  shell::Theme theme() const override { return theme_; }
  void set_theme(shell::Theme theme) override { theme_ = theme; }
  // Stores the menu and its handler; activate_menu later calls that handler with this window.
  void set_menu(std::vector<shell::MenuItem> menu, std::function<void(shell::Window&, const std::string&)> on_event) override {
    menu_ = std::move(menu);
    on_menu_ = std::move(on_event);
  }
  void set_menu_bar_visible(bool visible) override { menu_bar_visible_ = visible; }
  std::string url() const override { return url_; }
  // Each navigation updates url_ and is appended to navigations_ in order; eval only records the
  // script.
  void navigate(const std::string& url) override { url_ = url; navigations_.push_back(url); }
  void eval(const std::string& script) override { scripts_.push_back(script); }
  void set_zoom(double level) override { zoom_ = level; }
  bool devtools_open() const override { return devtools_; }
  void set_devtools_open(bool open) override { devtools_ = open; }
  // The choice callback is stored, not called; a test can call on_popup_ to simulate a pick.
  void popup_menu(std::vector<shell::MenuItem> menu, std::function<void(const std::string&)> on_choice) override {
    popup_ = std::move(menu);
    on_popup_ = std::move(on_choice);
  }

  // Simulates a click on the menu item `id`.
  void activate_menu(const std::string& id) { if (on_menu_) on_menu_(*this, id); }

  shell::WindowOptions options_;
  std::string label_;
  bool visible_ = true, minimized_ = false, focused_ = true, maximized_ = false, devtools_ = false;
  bool menu_bar_visible_ = true;
  shell::Theme theme_ = shell::Theme::None;
  std::string url_;
  double zoom_ = 1.0;
  std::vector<shell::MenuItem> menu_, popup_;
  std::function<void(shell::Window&, const std::string&)> on_menu_;
  std::function<void(const std::string&)> on_popup_;
  std::vector<std::string> navigations_, scripts_;
};

struct EmittedEvent {
  std::string name;
  shell::Json payload;
};

class FakeApp final : public shell::App {
 public:
  // Default runtime sizes: 2 workers and 4 blocking workers.
  FakeApp() : runtime_(2, 4) {}
  // A runtime of these sizes (0: the program's own defaults, from the core count).
  FakeApp(std::size_t workers, std::size_t blocking_workers) : runtime_(workers, blocking_workers) {}
  // The runtime is shut down in the destructor body, before any member is destroyed, plugins_ and
  // windows_ included.
  ~FakeApp() override { runtime_.shutdown(); }

  shell::Runtime& runtime() override { return runtime_; }
  const shell::AppContext& context() const override { return context_; }
  // Runs the task at once on the caller, which is why is_main_thread can answer true on any
  // thread.
  void run_on_main(std::function<void()> task) override { task(); }
  bool is_main_thread() const override { return true; }

  void emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  // Returns a copy taken under the lock, so a test can read it while other threads still emit.
  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  shell::Window* window(std::string_view label) override {
    // Returns the first window whose label matches, or null.
    for (auto& w : windows_) if (w->label() == label) return w.get();
    return nullptr;
  }
  std::expected<shell::Window*, std::string> create_window(const shell::WindowOptions& options) override {
    // Always succeeds and checks no labels, so with a duplicate label window() still returns the
    // earlier window.
    windows_.push_back(std::make_unique<FakeWindow>(options));
    return windows_.back().get();
  }
  // The static_cast holds because create_window only makes FakeWindows; a missing label gives
  // null.
  FakeWindow* fake_window(std::string_view label) { return static_cast<FakeWindow*>(window(label)); }

  // Dialog answers are queued by the test; an empty queue answers "cancelled".
  int message_dialog_blocking(const shell::MessageDialogOptions& options) override {
    // Every call is recorded; the front queued answer is consumed, and -1 is returned when none is
    // queued.
    std::lock_guard lock(mutex_);
    message_dialogs_.push_back(options);
    if (message_answers_.empty()) return -1;
    int a = message_answers_.front();
    message_answers_.pop_front();
    return a;
  }
  void open_file_dialog(const shell::FileDialogOptions& options,
                        std::function<void(std::vector<std::filesystem::path>)> on_done) override {
    // An empty queue gives an empty path list. on_done runs after the lock is released, so it can
    // call back into this app.
    std::vector<std::filesystem::path> answer;
    {
      std::lock_guard lock(mutex_);
      file_dialogs_.push_back(options);
      if (!open_answers_.empty()) { answer = open_answers_.front(); open_answers_.pop_front(); }
    }
    on_done(std::move(answer));
  }
  void save_file_dialog(const shell::FileDialogOptions& options,
                        std::function<void(std::optional<std::filesystem::path>)> on_done) override {
    // With no queued answer, on_done receives nullopt.
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(mutex_);
      file_dialogs_.push_back(options);
      if (!save_answers_.empty()) { answer = save_answers_.front(); save_answers_.pop_front(); }
    }
    on_done(std::move(answer));
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    // Records the URL and always reports success.
    std::lock_guard lock(mutex_);
    opened_urls_.push_back(url);
    return {};
  }
  std::filesystem::path resource_dir() const override { return resource_dir_; }
  // Only records the code; nothing is stopped.
  void exit(int code) override { exit_code_ = code; }

  // Registers plugins and runs their setup hooks, as the shell's build does.
  std::expected<void, std::string> add_plugin(shell::Plugin plugin) {
    // The plugin stays registered even when its setup returns an error; a plugin without setup
    // succeeds at once.
    plugins_.push_back(std::move(plugin));
    if (plugins_.back().setup) return plugins_.back().setup(*this);
    return {};
  }
  // Calls a command the way the page does (no permission check).
  shell::InvokeResult invoke(std::string plugin, std::string command, shell::Json args = shell::Json::object(),
                             std::string window = "main") {
    // A new Bridge is built on each call over the current plugins, and the context's origin is
    // used both for the bridge and for the request.
    shell::Bridge bridge(*this, plugins_, nullptr, context_.origin());
    return bridge.invoke_and_wait({std::move(plugin), std::move(command), std::move(args), std::move(window),
                                   context_.origin()});
  }

  // Public, so tests can set the context, the resource folder and the answer queues before calling
  // in.
  shell::AppContext context_;
  std::filesystem::path resource_dir_;
  std::vector<shell::Plugin> plugins_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  // The dialog methods consume these queues front first, under mutex_.
  std::deque<int> message_answers_;
  std::deque<std::vector<std::filesystem::path>> open_answers_;
  std::deque<std::optional<std::filesystem::path>> save_answers_;
  std::vector<shell::MessageDialogOptions> message_dialogs_;
  std::vector<shell::FileDialogOptions> file_dialogs_;
  std::vector<std::string> opened_urls_;
  std::optional<int> exit_code_;

 private:
  shell::Runtime runtime_;
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace sonavel::testing
