#pragma once
// The shell on GTK 3 + WebKitGTK 4.1: the application, its windows and the builder.
//
// Facility plugins that need GTK (dialogs, clipboard, window commands ...) live in
// this folder and reach the toolkit through `GtkApp::from(invocation.app())`,
// `web_window(label)` and `WebWindow::gtk_window()` / `webview()`; every such call
// must run on the main thread (use a Sync command or `run_on_main`).
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/bulk.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/menu_accels.hpp"

namespace shell::gtk {

class GtkApp;
class DesktopTheme;

// A GtkWindow holding an optional menu bar above one WebKitWebView.
class WebWindow final : public Window {
 public:
  WebWindow(GtkApp& app, const WindowOptions& options);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  bool is_visible() const override;
  void minimize() override;
  bool is_minimized() const override;
  bool is_focused() const override;
  void toggle_maximize() override;
  void start_dragging() override;
  Theme theme() const override { return theme_; }
  void set_theme(Theme theme) override;
  void set_menu(std::vector<MenuItem> menu, std::function<void(Window&, const std::string& id)> on_event) override;
  void set_menu_bar_visible(bool visible) override;
  std::string url() const override;
  void navigate(const std::string& url) override;
  void eval(const std::string& script) override;
  void set_zoom(double level) override;
  bool devtools_open() const override;
  void set_devtools_open(bool open) override;
  void popup_menu(std::vector<MenuItem> menu, std::function<void(const std::string& id)> on_choice) override;

  // [main] The toolkit objects; owned by this window, valid while it lives.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  // The inner size the window was made with, and the smallest it may take.
  std::pair<int, int> start_size() const { return start_size_; }
  std::pair<int, int> min_size() const { return min_size_; }
  bool is_maximized() const { return maximized_; }
  bool is_fullscreen() const { return fullscreen_; }
  // Asks the desktop to give this window the input focus.
  void focus() override;

  // Loads the window's start URL; called once the window-ready hooks have run.
  void load_start_url();

  // [main] Keeps a local file opened for this window's page, which its extension takes
  // by the id returned, once; one not taken in time, or pushed out by newer ones, is
  // closed.
  std::string keep_file(OpenedFile file);

 private:
  friend class GtkApp;
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  GtkWidget* build_menu_shell(GtkWidget* shell, const std::vector<MenuItem>& items, bool popup);

  GtkApp& app_;
  std::string label_;
  std::string start_url_;
  Theme theme_ = Theme::None;
  std::pair<int, int> start_size_, min_size_;
  GtkWindow* window_ = nullptr;      // owned by GTK's toplevel list until destroyed
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  GRef<WebKitUserContentManager> content_;
  // Replies kept for the page's extension to fetch (shared with commands in flight).
  std::shared_ptr<BulkStore> bulk_ = std::make_shared<BulkStore>();
  // Files opened for the page, until its extension takes them.
  std::shared_ptr<FileStore> files_ = std::make_shared<FileStore>(kBulkPayloadLifetime, kOpenedFilesPerWindow);
  bool maximized_ = false, minimized_ = false, fullscreen_ = false;
  std::function<void(Window&, const std::string&)> on_menu_;
  std::vector<std::string> menu_ids_;  // ids behind the menu items' data pointers
  HiddenMenuAccels hidden_accels_;     // the menu bar's accelerators, answered while it is hidden
  std::vector<std::string> popup_ids_;
  std::function<void(const std::string&)> on_popup_;
};

// Reloads the window's page when its web process ends on its own (logged, a few
// times a minute at most; past that a message asks the user to reload or quit).
void reload_after_web_process_end(App& app, WebWindow& window);

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using SecondInstanceCallback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

class GtkApp final : public App {
 public:
  ~GtkApp() override;

  static GtkApp& from(App& app) { return dynamic_cast<GtkApp&>(app); }

  Runtime& runtime() override { return *runtime_; }
  const AppContext& context() const override { return context_; }
  void run_on_main(std::function<void()> task) override;
  bool is_main_thread() const override;
  void emit(std::string_view event, const Json& payload) override;
  Window* window(std::string_view label) override { return web_window(label); }
  std::expected<Window*, std::string> create_window(const WindowOptions& options) override;
  int message_dialog_blocking(const MessageDialogOptions& options) override;
  void message_dialog(const MessageDialogOptions& options, std::function<void(int)> on_choice) override;
  void open_file_dialog(const FileDialogOptions& options,
                        std::function<void(std::vector<std::filesystem::path>)> on_done) override;
  void save_file_dialog(const FileDialogOptions& options,
                        std::function<void(std::optional<std::filesystem::path>)> on_done) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::filesystem::path resource_dir() const override;
  void exit(int code) override;

  // [main]
  WebWindow* web_window(std::string_view label);
  std::vector<WebWindow*> web_windows();

  const std::vector<Plugin>& plugins() const { return plugins_; }
  const Bridge& bridge() const { return *bridge_; }
  const std::vector<std::string>& args() const { return args_; }
  // Started with --automation: WebKitWebDriver may drive the windows.
  bool automation() const { return automation_; }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  const std::string& invoke_key() const { return invoke_key_; }
  // [main] Whether the desktop currently prefers a dark theme.
  bool desktop_prefers_dark() const { return system_prefers_dark_; }

  // Claims the application's name on the session bus. In a second launch this hands
  // the command line to the running instance and ends the process with status 0; in
  // the running instance `callback` receives each later launch's arguments and
  // working directory on a worker thread. Without a session bus the program runs alone.
  std::expected<void, std::string> claim_single_instance(SecondInstanceCallback callback);

  // Runs the event loop on the main thread until the application exits; returns the
  // exit status. The setup hook runs once, when the loop is ready.
  int run();

 private:
  friend class Builder;
  friend class WebWindow;
  GtkApp(AppContext context, std::vector<Plugin> plugins, SetupHook setup, std::vector<std::string> args);
  std::expected<void, std::string> init();
  void run_event(RunEvent event);
  void window_destroyed(WebWindow* window);
  void on_scheme_request(WebKitURISchemeRequest* request);
  GtkWidget* new_message_dialog(const MessageDialogOptions& options, int& buttons);
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
  // The desktop switched between light and dark: windows that follow it follow, and
  // their pages hear of it.
  void on_desktop_theme(bool dark);

  AppContext context_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  std::vector<std::string> args_;
  bool automation_ = false;
  std::string invoke_key_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Bridge> bridge_;
  GRef<WebKitWebContext> web_context_;
  GRef<GApplication> instance_;
  SecondInstanceCallback second_instance_;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool system_prefers_dark_ = false;
  std::unique_ptr<DesktopTheme> desktop_theme_;
};

// Collects the plugins in order and builds the application.
class Builder {
 public:
  // `args`: the process's command line, program path first.
  explicit Builder(std::vector<std::string> args = {});

  Builder& plugin(Plugin plugin);
  // Runs once when the event loop is ready (typically to create the first window).
  Builder& setup(SetupHook hook);

  // Every "plugin:NAME|COMMAND" key the plugins registered so far offer, the shell's
  // own "webview" commands included.
  std::vector<std::string> command_keys() const;

  // Initialises GTK and WebKit, then runs every plugin's setup hook in registration
  // order. An error names the plugin whose setup failed.
  std::expected<std::unique_ptr<GtkApp>, std::string> build(AppContext context);

 private:
  std::vector<std::string> args_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
};

// For a failure before the application exists (say, its settings cannot be written):
// initialises GTK, shows the message dialog on the calling thread, which becomes the
// main thread, and returns the chosen button's index (-1: closed without a choice),
// or nothing when there is no display to show it on. The title defaults to the
// application's name (g_set_application_name).
std::optional<int> message_dialog_before_start(const MessageDialogOptions& options);

// The shell's own "webview" plugin (set_webview_zoom); the builder adds it last.
Plugin webview_plugin();

}  // namespace shell::gtk
