// Start-up: the fixed order of steps that turns the process into the running player.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "libs/config.hpp"
#include "libs/init.hpp"
#include "plugins/app_menu.hpp"
#include "plugins/config.hpp"
#include "plugins/cover.hpp"
#include "plugins/db.hpp"
#include "plugins/default_view.hpp"
#include "plugins/file_associations.hpp"
#include "plugins/main_window.hpp"
#include "plugins/sleepblocker.hpp"
#include "plugins/stream_server.hpp"
#include "shell/context_thread.hpp"
#include "shell/graphics.hpp"
#include "shell/memory.hpp"
#include "shell/gtk/facility.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/plugins.hpp"
#include "shell/runtime.hpp"

namespace {

// Browser shortcuts blocked in the page: every group but Shift+Tab.
constexpr std::uint32_t kBlockedKeys = 0x3ef;
// Window state kept across runs: size, position, maximised, decorations, full screen.
constexpr std::uint32_t kWindowStateFlags = 0x37;

// Fatal start-up failures end the process with a message on standard error. The
// loopback listener and the context thread end it with status 101, the rest with 1.
[[noreturn]] void fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::exit(status);
}

// A plugin that only takes part in the order (its hooks do nothing).
shell::Plugin named(std::string name) {
  shell::Plugin p;
  p.name = std::move(name);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sonavel;
  // Before anything large is allocated: large replies go back to the system when freed.
  shell::setup_allocator();
  std::vector<std::string> args(argv, argv + argc);
  // The desktop names the program after its entry org.sonavel.Sonavel.desktop: the
  // media session's MPRIS player, notifications and the window's class.
  g_set_prgname(app::kIdentifier);
  g_set_application_name(app::kProductName);
  // As servers do: the stream server's connections must not starve the library,
  // the settings or a scan of descriptors under a low default soft limit.
  shell::raise_open_file_limit();

  // 1-3: the configuration folder, file and manager.
  if (auto migrated = migrate_config_folder(); !migrated) {
    std::printf("[init] Error during initialization: %s\n", migrated.error().display().c_str());
    std::fflush(stdout);
    return 1;
  }
  // A storage folder another user could change is not used: its settings, library and
  // log would be theirs to read and forge. It is judged before it is made, and again
  // as it stands once made.
  auto usable = check_storage_folder(get_storage_dir(), ::geteuid());
  if (usable) usable = make_storage_folder(get_storage_dir(), ::geteuid());
  if (!usable) {
    std::fprintf(stderr, "The settings folder cannot be used: %s\n", usable.error().display().c_str());
    std::fflush(nullptr);
    shell::gtk::message_dialog_before_start(storage_failure_dialog(usable.error(), get_storage_dir()));
    std::exit(1);
  }
  auto loaded = load_config();
  if (!loaded) {
    // Nothing could be kept: say so where a desktop user sees it, not only on stderr.
    std::fprintf(stderr, "Failed to write the configuration file: %s\n", loaded.error().display().c_str());
    std::fflush(nullptr);
    shell::gtk::message_dialog_before_start(storage_failure_dialog(loaded.error(), get_storage_dir()));
    std::exit(1);
  }
  std::shared_ptr<ConfigManager> config = std::move(*loaded);

  // 4: display compatibility, while the process still has one thread.
  if (config->read_config().wayland_compat) {
    setenv("GDK_BACKEND", "x11", 1);
    setenv(shell::kNoCompositingVariable, "1", 1);
  }
  // Without a GPU the page paints faster on the CPU than through software GL.
  shell::paint_on_cpu_without_gpu();

  // 5-6.
  std::puts("[init] Initialization successful");
  std::fflush(stdout);
  const bool stream_server = config->read_config().audio_stream_server;

  // 7-8: the plugins, in their fixed order.
  shell::gtk::Builder builder(args);
  builder.plugin(shell::gtk::process_facility());
  builder.plugin(shell::log_plugin({get_storage_dir(), "sonavel", shell::log::Filter{shell::log::Level::Info, "taglib"}}));
  builder.plugin(shell::gtk::single_instance_plugin(on_second_instance));
  builder.plugin([] {
    auto p = named("app-close");
    p.on_window_ready = [](shell::Window&) {};
    return p;
  }());
  builder.plugin(plugins::config_plugin(config));
  builder.plugin(plugins::app_menu_plugin());
  builder.plugin(plugins::cover_plugin());
  builder.plugin(plugins::database_plugin());
  builder.plugin([] {
    auto p = named("debug");
    p.on_webview_ready = [](shell::Window&) {};
    return p;
  }());
  builder.plugin(plugins::default_view_plugin());
  // The files named on the command line play even when they are not in the library:
  // their paths go to the stream server through the shell's state.
  auto opened = std::make_shared<OpenedFiles>();
  builder.plugin(plugins::file_associations_plugin(initial_queue_script(args, *opened), opened));
  builder.plugin(plugins::sleepblocker_plugin());
  builder.plugin(shell::gtk::clipboard_facility());
  builder.plugin(shell::gtk::dialog_facility());
  builder.plugin(shell::gtk::fs_facility());
  builder.plugin(shell::gtk::opener_facility());
  builder.plugin(shell::gtk::os_facility());
  builder.plugin(shell::prevent_default_plugin(kBlockedKeys));
  builder.plugin(shell::gtk::notification_facility());
  builder.plugin(shell::gtk::shell_facility());
  builder.plugin(shell::gtk::window_state_plugin(".window-state.json", kWindowStateFlags));
  // The shell's own page-facing facilities (app, event, window, menu ...) and the
  // protocol that serves local files to the page.
  for (auto& facility : shell::gtk::core_facilities()) builder.plugin(std::move(facility));
  builder.plugin(shell::gtk::asset_protocol_facility());

  // 9: the stream server's listener, bound before any window exists.
  if (stream_server) {
    auto listener = bind_stream_listener();
    if (!listener) fail(listener.error(), 101);
    auto plugin = plugins::stream_server_plugin(std::move(*listener));
    builder.plugin(std::move(plugin));
  }

  // 10-12.
  builder.setup(plugins::setup_main_window);
  shell::AppContext context =
      shell::build_context_or_exit([store = &sonavel::app::asset_store()] { return sonavel::app::build_context(*store); });
  auto app = builder.build(std::move(context));
  if (!app) fail("error while running the application: " + app.error());

  // 13.
  int status = (*app)->run();
  std::fflush(nullptr);
  // Runtime and database workers may still be parked in their pools; the process ends
  // here without unwinding them.
  std::_Exit(status);
}
