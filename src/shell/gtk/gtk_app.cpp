/*
 * Runs the GTK and WebKit desktop application. A Builder collects plugins and a setup hook, and
 * build() creates the GtkApp, initialises GTK and WebKit, then runs every plugin's setup. run()
 * drives a GLib main loop until exit() quits it; work from other threads reaches the main thread
 * through run_on_main, which queues idle tasks, and windows are created only there. Pages are
 * served on the custom scheme by on_scheme_request from the context's assets, with the configured
 * CSP added. Message and file dialogs, the external opener, resource lookup and single-instance
 * handling through GApplication also live here, and file-dialog results are delivered on threads
 * of their own.
 */
#include "shell/gtk/gtk_app.hpp"

#include <cstdio>
#include <fstream>
#include <thread>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "shell/gtk/bulk_road.hpp"
#include "shell/gtk/desktop_theme.hpp"
#include "shell/ipc.hpp"
#include "shell/log.hpp"
#include "shell/memory.hpp"
#include "shell/test_switches.hpp"
#include "shell/utf8.hpp"
#include "shell/z85.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kTarget = "shell::gtk";

// Runs one queued task; an exception is printed rather than escaping into GLib's C dispatch, and
// G_SOURCE_REMOVE makes each task run exactly once.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task on the main thread failed: %s\n", e.what());
  }
  return G_SOURCE_REMOVE;
}

// Destroy notify for the idle source, so the heap-allocated function is freed after it has run or
// when the source is removed unrun.
void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// WebKitWebDriver asked for a session: name the browser after the product and hand
// the session the first window's view.
WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer self) {
  // A session gets the first window's view, or null when no window exists yet.
  auto windows = static_cast<GtkApp*>(self)->web_windows();
  return windows.empty() ? nullptr : windows.front()->webview();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Version "1.4.2" gives 1, 4, 2; "1.4" leaves micro at 0, and a non-numeric string leaves all
  // three at 0.
  std::sscanf(app->context().identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), app);
}

}  // namespace

// ---------------------------------------------------------------- builder

Builder::Builder(std::vector<std::string> args) : args_(std::move(args)) {}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Lists the same commands build() registers, including those of the webview plugin that build
// appends, as keys formed by command_key from plugin and command name.
std::vector<std::string> Builder::command_keys() const {
  std::vector<std::string> keys;
  auto add = [&](const Plugin& p) {
    for (const auto& [name, _] : p.commands) keys.push_back(command_key(p.name, name));
  };
  for (const auto& p : plugins_) add(p);
  add(webview_plugin());
  return keys;
}

std::expected<std::unique_ptr<GtkApp>, std::string> Builder::build(AppContext context) {
  // The plugins move out of the builder, leaving its list empty, and the webview plugin is
  // appended last.
  auto plugins = std::move(plugins_);
  plugins.push_back(webview_plugin());
  std::unique_ptr<GtkApp> app(new GtkApp(std::move(context), std::move(plugins), std::move(setup_), std::move(args_)));
  // GTK and WebKit are initialised before any plugin's setup runs, so setups see a working app;
  // the first failing setup aborts the build with its plugin's name in the message.
  if (auto ok = app->init(); !ok) return std::unexpected(ok.error());
  for (auto& plugin : app->plugins_) {
    if (!plugin.setup) continue;
    if (auto ok = plugin.setup(*app); !ok) {
      return std::unexpected(fmt::format("plugin {} failed to initialise: {}", plugin.name, ok.error()));
    }
  }
  return app;
}

Plugin webview_plugin() {
  Plugin p;
  p.name = "webview";
  p.commands["set_webview_zoom"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    auto value = inv.arg<double>("value");
    if (!value) return std::unexpected(value.error());
    auto* window = inv.app().window(inv.request().window_label);
    if (!window) return std::unexpected(Json("window not found"));
    // Zoom is clamped to the range 0.2 to 10: a request for 25 sets 10, and one for 0.1 sets 0.2.
    window->set_zoom(std::clamp(*value, 0.2, 10.0));
    return Json(nullptr);
  }};
  return p;
}

// ---------------------------------------------------------------- application

GtkApp::GtkApp(AppContext context, std::vector<Plugin> plugins, SetupHook setup, std::vector<std::string> args)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      args_(std::move(args)),
      main_thread_(std::this_thread::get_id()) {
  // Index 0 is the program name and is skipped; "--automation" anywhere after it turns on
  // WebDriver automation.
  for (std::size_t i = 1; i < args_.size(); ++i) {
    if (args_[i] == "--automation") automation_ = true;
  }
  decide_test_switches(automation_);
}

GtkApp::~GtkApp() {
  // Windows are destroyed before the main loop is released.
  windows_.clear();
  if (loop_) g_main_loop_unref(loop_);
}

std::expected<void, std::string> GtkApp::init() {
  // Fails with a message instead of aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display for GTK"));
  // The windows' class (WM_CLASS) is the application id, the name of its desktop entry,
  // so a dock groups the windows under the entry's icon.
  gdk_set_program_class(context_.identity.identifier.c_str());
  invoke_key_ = random_invoke_key();
  runtime_ = std::make_unique<Runtime>();
  bridge_ = std::make_unique<Bridge>(*this, plugins_, &context_.grants, context_.origin());
  loop_ = g_main_loop_new(nullptr, FALSE);

  desktop_theme_ = std::make_unique<DesktopTheme>([this](bool dark) { on_desktop_theme(dark); });
  // The desktop's preference is read once here; later changes arrive through the DesktopTheme
  // callback.
  system_prefers_dark_ = desktop_theme_->prefers_dark();

  web_context_ = GRef<WebKitWebContext>::adopt(webkit_web_context_new());
  WebKitWebContext* ctx = web_context_.get();
  // Before anything else, or the first web process may start without the extension.
  // Without it the page takes every reply the ordinary way.
  if (auto dir = web_extensions_dir()) webkit_web_context_set_web_extensions_directory(ctx, dir->c_str());
  // Every request on the application's scheme is answered by on_scheme_request, with this GtkApp
  // as user data.
  webkit_web_context_register_uri_scheme(
      ctx, context_.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->on_scheme_request(request); },
      this, nullptr);
  // Marks the scheme secure, so WebKit treats pages served from it as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                        context_.scheme.c_str());
  if (automation_) {
    // Only with --automation may WebDriver sessions drive this context.
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return {};
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto fail = [&](int code, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  // Refuses any URI whose origin is not the application's own, and every request when no assets
  // are configured.
  if (!uri || origin_of(uri) != context_.origin() || !context_.assets) {
    fail(G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    return;
  }
  // An empty path is asked for as "/", so the root request still reaches the asset store.
  std::string asset_path = (path && *path) ? path : "/";
  auto asset = context_.assets->get(asset_path);
  if (!asset) {
    fail(G_IO_ERROR_NOT_FOUND, "asset not found: " + asset_path);
    return;
  }
  // The asset bytes move into a heap string that the GBytes owns; its free function deletes the
  // string when the last reference goes, so the stream's data can outlive this call.
  auto* bytes_copy = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(bytes_copy->data(), bytes_copy->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // A configured CSP replaces any Content-Security-Policy header the asset carried.
  if (!context_.csp.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", context_.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These release the references created here, after the response has been handed to WebKit.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkApp::run_on_main(std::function<void()> task) {
  // Callable from any thread: the task is boxed on the heap, run once from an idle source at
  // default priority, and freed by delete_task.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

bool GtkApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkApp::emit(std::string_view event, const Json& payload) {
  // The script is built on the calling thread and evaluated in every window on the main thread.
  std::string script = event_dispatch_script(event, payload);
  run_on_main([this, script = std::move(script)]() mutable {
    for (auto& w : windows_) w->eval(script);
    const std::size_t bytes = script.size();
    // Swapping with an empty string releases the script's buffer before trim_after_large is given
    // its size.
    std::string().swap(script);
    trim_after_large(bytes);
  });
}

std::expected<Window*, std::string> GtkApp::create_window(const WindowOptions& options) {
  if (!is_main_thread()) return std::unexpected(std::string("windows can only be created on the main thread"));
  if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));
  // Labels are unique: a duplicate is refused before anything is created.
  if (web_window(options.label)) return std::unexpected(fmt::format("a window labelled `{}` already exists", options.label));
  windows_.push_back(std::make_unique<WebWindow>(*this, options));
  WebWindow* window = windows_.back().get();
  // All on_window_ready hooks run before any on_webview_ready hook, and both before the start URL
  // loads, so hooks prepare the window before the first page arrives.
  for (auto& p : plugins_) {
    if (p.on_window_ready) p.on_window_ready(*window);
  }
  for (auto& p : plugins_) {
    if (p.on_webview_ready) p.on_webview_ready(*window);
  }
  window->load_start_url();
  if (options.visible) window->show();
  return window;
}

WebWindow* GtkApp::web_window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

std::vector<WebWindow*> GtkApp::web_windows() {
  std::vector<WebWindow*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

void GtkApp::window_destroyed(WebWindow* window) {
  // The GtkWindow is gone; drop our record on the next turn of the loop, outside
  // the signal handler that is still running on it.
  run_on_main([this, window] {
    std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
    // Closing the last window ends the application with code 0 through exit(), which is itself one
    // more queued task.
    if (windows_.empty()) exit(0);
  });
}

// Plugins see each run event in registration order, with the webview plugin last.
void GtkApp::run_event(RunEvent event) {
  for (auto& p : plugins_) {
    if (p.on_run_event) p.on_run_event(*this, event);
  }
}

int GtkApp::run() {
  // Queued before the loop starts, so Ready and the setup hook run on the loop's first turn; a
  // failing setup prints its error and ends the loop with exit code 1.
  run_on_main([this] {
    run_event(RunEvent::Ready);
    if (setup_) {
      if (auto ok = setup_(*this); !ok) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
        exit_code_ = 1;
        g_main_loop_quit(loop_);
      }
    }
  });
  g_main_loop_run(loop_);
  // Exit is delivered after the loop has stopped, on the thread that called run.
  run_event(RunEvent::Exit);
  return exit_code_;
}

void GtkApp::exit(int code) {
  // Deferred to the main thread: the code is stored, ExitRequested goes to the plugins, then the
  // loop quits and run returns that code.
  run_on_main([this, code] {
    exit_code_ = code;
    run_event(RunEvent::ExitRequested);
    g_main_loop_quit(loop_);
  });
}

// ---------------------------------------------------------------- dialogs

namespace {

// Makes the button of `response` the dialog's default and gives it the focus, so
// Return (and Space) choose it.
void focus_default_button(GtkDialog* dialog, int response) {
  // A response with no button leaves the dialog unchanged.
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  if (!button) return;
  gtk_dialog_set_default_response(dialog, response);
  gtk_widget_grab_focus(button);
}

// [main] The message dialog of `options` over `parent`, not shown yet; `buttons` gets
// how many buttons it has.
GtkWidget* make_message_dialog(GtkWindow* parent, const MessageDialogOptions& options, std::string_view default_title,
                               int& buttons) {
  GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  // Message, title and each button label are cut to kDesktopTextLimit with utf8_prefix; the
  // message goes through "%s" so its percent signs are shown as text.
  const std::string message(utf8_prefix(options.message, kDesktopTextLimit));
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
  const std::string title(utf8_prefix(options.title.empty() ? default_title : options.title, kDesktopTextLimit));
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Buttons get responses 0, 1, 2 and so on in order; with none given, a single "OK" answers 0.
  std::vector<std::string> labels = options.buttons.empty() ? std::vector<std::string>{"OK"} : options.buttons;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(utf8_prefix(labels[i], kDesktopTextLimit)).c_str(),
                          static_cast<int>(i));
  }
  buttons = static_cast<int>(labels.size());
  if (options.default_button) focus_default_button(GTK_DIALOG(dialog), *options.default_button);
  return dialog;
}

// [main] Runs a dialog of `buttons` buttons to its answer and destroys it: the chosen
// button's index, or -1.
int run_to_answer(GtkWidget* dialog, int buttons) {
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Responses outside the buttons, such as the negative GTK_RESPONSE_DELETE_EVENT when the dialog
  // is closed, map to -1.
  return response >= 0 && response < buttons ? response : -1;
}

}  // namespace

// [main] The dialog of `options`, not shown yet; `buttons` gets how many buttons it has.
GtkWidget* GtkApp::new_message_dialog(const MessageDialogOptions& options, int& buttons) {
  // The first window, if any, is the parent; otherwise the dialog has none.
  WebWindow* parent = windows_.empty() ? nullptr : windows_.front().get();
  return make_message_dialog(parent ? parent->gtk_window() : nullptr, options, context_.identity.product_name, buttons);
}

int GtkApp::message_dialog_blocking(const MessageDialogOptions& options) {
  // Builds and runs the dialog inside run_on_main_sync, whose result is the chosen button index or
  // -1.
  return run_on_main_sync([&]() -> int {
    int buttons = 0;
    GtkWidget* dialog = new_message_dialog(options, buttons);
    return run_to_answer(dialog, buttons);
  });
}

void GtkApp::message_dialog(const MessageDialogOptions& options, std::function<void(int)> on_choice) {
  struct Pending {
    int buttons = 0;
    std::function<void(int)> on_choice;
  };
  run_on_main([this, options, on_choice = std::move(on_choice)]() mutable {
    // Pending carries the button count and callback to the response handler; the destroy notify
    // deletes it when the handler is disconnected.
    auto* pending = new Pending{0, std::move(on_choice)};
    GtkWidget* dialog = new_message_dialog(options, pending->buttons);
    // Freed with the dialog, also when it goes unanswered (the program ends first).
    g_signal_connect_data(
        dialog, "response", signal_handler(+[](GtkDialog* d, int response, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          // The callback is moved out first because destroying the dialog frees Pending; it is
          // then called with the mapped index.
          auto on_choice = std::move(p->on_choice);
          const int chosen = response >= 0 && response < p->buttons ? response : -1;
          gtk_widget_destroy(GTK_WIDGET(d));  // `p` goes with it once this returns
          if (on_choice) on_choice(chosen);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

std::optional<int> message_dialog_before_start(const MessageDialogOptions& options) {
  // Usable before any GtkApp exists; nullopt means GTK could not open a display, and the title
  // falls back to GLib's application name.
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  int buttons = 0;
  const char* name = g_get_application_name();
  GtkWidget* dialog = make_message_dialog(nullptr, options, name ? name : "", buttons);
  return run_to_answer(dialog, buttons);
}

namespace {

GtkFileChooserNative* file_chooser(GtkWindow* parent, const FileDialogOptions& options, GtkFileChooserAction action) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (options.directory) gtk_file_chooser_set_current_folder(fc, options.directory->c_str());
  if (!options.file_name.empty() && action == GTK_FILE_CHOOSER_ACTION_SAVE)
    gtk_file_chooser_set_current_name(fc, options.file_name.c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // Multiple selection applies to open and folder choosers, never to saving.
  gtk_file_chooser_set_select_multiple(fc, options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Each extension becomes a glob pattern: extension "png" adds "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  return chooser;
}

using PathsCallback = std::function<void(std::vector<std::filesystem::path>)>;

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  // Takes back ownership of the callback allocated in show_chooser, so it is freed when this
  // handler returns.
  std::unique_ptr<PathsCallback> cb(static_cast<PathsCallback*>(data));
  std::vector<std::filesystem::path> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      if (char* p = g_file_get_path(G_FILE(it->data))) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    // Frees the list and each GFile; only files with a local path were kept.
    g_slist_free_full(files, g_object_unref);
  }
  // Drops the reference gtk_file_chooser_native_new returned.
  g_object_unref(dialog);
  // The callback runs on a detached thread, off the main loop; a cancelled chooser hands it an
  // empty list.
  std::thread([cb = std::move(*cb), paths = std::move(paths)]() mutable { cb(std::move(paths)); }).detach();
}

// Shows `chooser` and hands the chosen paths to `done` on a thread of its own.
void show_chooser(GtkFileChooserNative* chooser, std::function<void(std::vector<std::filesystem::path>)> done) {
  auto* callback = new PathsCallback(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), callback);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkApp::open_file_dialog(const FileDialogOptions& options,
                              std::function<void(std::vector<std::filesystem::path>)> on_done) {
  run_on_main([this, options, on_done = std::move(on_done)]() mutable {
    WebWindow* parent = windows_.empty() ? nullptr : windows_.front().get();
    // With options.folders the chooser selects folders instead of files.
    auto action = options.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    show_chooser(file_chooser(parent ? parent->gtk_window() : nullptr, options, action), std::move(on_done));
  });
}

void GtkApp::save_file_dialog(const FileDialogOptions& options,
                              std::function<void(std::optional<std::filesystem::path>)> on_done) {
  run_on_main([this, options, on_done = std::move(on_done)]() mutable {
    WebWindow* parent = windows_.empty() ? nullptr : windows_.front().get();
    show_chooser(file_chooser(parent ? parent->gtk_window() : nullptr, options, GTK_FILE_CHOOSER_ACTION_SAVE),
                 [on_done = std::move(on_done)](std::vector<std::filesystem::path> paths) {
                   // An empty list, as from cancelling, becomes nullopt; otherwise the first path
                   // is the answer.
                   on_done(paths.empty() ? std::nullopt : std::optional(paths.front()));
                 });
  });
}

// ---------------------------------------------------------------- opener, resources

namespace {
bool running_under_wsl() {
  // WSL is recognised by the WSL_DISTRO_NAME variable or a kernel release containing "microsoft"
  // in any letter case.
  if (g_getenv("WSL_DISTRO_NAME")) return true;
  std::ifstream in("/proc/sys/kernel/osrelease");
  std::string release;
  std::getline(in, release);
  for (auto& c : release) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return release.find("microsoft") != std::string::npos;
}
}  // namespace

std::expected<void, std::string> GtkApp::open_url(const std::string& url) {
  // Launchers are tried in order, wslview first under WSL; the first one that starts wins, and
  // starting says nothing about whether it opened the address.
  std::vector<std::vector<std::string>> launchers;
  if (running_under_wsl()) launchers.push_back({"wslview", url});
  launchers.push_back({"xdg-open", url});
  launchers.push_back({"gio", "open", url});
  launchers.push_back({"gnome-open", url});
  launchers.push_back({"kde-open", url});
  for (const auto& argv_strings : launchers) {
    std::vector<char*> argv;
    // The argv entries point into argv_strings, which stays alive for the whole spawn.
    for (const auto& s : argv_strings) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Detached: no shell, standard streams to nothing, reaped by GLib.
    if (g_spawn_async(nullptr, argv.data(), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, &error)) {
      return {};
    }
    g_clear_error(&error);
  }
  // Reached only when none of the launchers could be started.
  return std::unexpected(std::string("no launcher worked, at least one error"));
}

std::filesystem::path GtkApp::resource_dir() const {
  // A non-empty resource-directory test switch overrides everything else.
  if (const char* dir = test_switch(kResourceDirSwitch); dir && *dir) return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc/self/exe the current directory is used.
  if (ec) return std::filesystem::current_path(ec);
  // Installed: PREFIX/bin/NAME finds its resources in PREFIX/share/NAME; a build
  // keeps them beside the program.
  const auto installed = exe.parent_path().parent_path() / "share" / exe.filename();
  // For /usr/bin/app the installed directory is /usr/share/app, chosen only when /usr/bin/icons is
  // absent and that directory exists; otherwise the program's own directory is used.
  if (!std::filesystem::exists(exe.parent_path() / "icons", ec) && std::filesystem::is_directory(installed, ec)) {
    return installed;
  }
  return exe.parent_path();
}

// ---------------------------------------------------------------- single instance

int GtkApp::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // Only command lines forwarded from another instance are handled; the primary's own command line
  // is ignored.
  if (!g_application_command_line_get_is_remote(line)) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  std::string dir = cwd ? cwd : "";
  if (app->second_instance_) {
    // The second-instance callback runs through the runtime's spawn_blocking, off the main loop,
    // with the forwarded arguments and working directory.
    app->runtime().spawn_blocking([app, args = std::move(args), dir = std::move(dir)]() mutable {
      app->second_instance_(*app, std::move(args), std::move(dir));
    });
  }
  return 0;
}

std::expected<void, std::string> GtkApp::claim_single_instance(SecondInstanceCallback callback) {
  // GApplication needs a valid application id, so an empty or invalid identifier is an error
  // before anything is registered.
  if (context_.identity.identifier.empty() || !g_application_id_is_valid(context_.identity.identifier.c_str())) {
    return std::unexpected(fmt::format("invalid application identifier `{}`", context_.identity.identifier));
  }
  second_instance_ = std::move(callback);
  // Kept in instance_ so the registration lasts as long as the app.
  instance_ = GRef<GApplication>::adopt(
      g_application_new(context_.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(instance_.get(), "command-line", G_CALLBACK(on_command_line), this);
  GError* error = nullptr;
  if (!g_application_register(instance_.get(), nullptr, &error)) {
    // No session bus: run as a lone instance.
    log::warn(kTarget, "single instance unavailable: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
    return {};
  }
  // Another instance already owns the id: the arguments are forwarded to it through
  // g_application_run, output is flushed, and this process ends with _Exit(0) without running
  // destructors or atexit handlers.
  if (g_application_get_is_remote(instance_.get())) {
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_application_run(instance_.get(), static_cast<int>(args_.size()), argv.data());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return {};
}

}  // namespace shell::gtk
