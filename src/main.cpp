// Start-up: the fixed order of steps that turns the process into the running player.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/keys.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell/window_state.hpp"

namespace {

// Browser shortcuts blocked in the page: everything but Shift+Tab.
constexpr std::uint32_t kBlockedKeys = 0x3ef;
// Window state kept across runs: size, position, maximised, decorations, full screen.
constexpr std::uint32_t kWindowStateFlags = 0x37;

shell::Plugin named(std::string name) {
  shell::Plugin p;
  p.name = std::move(name);
  return p;
}

// Builds the application context on a thread with an 8 MiB stack (the embedded page
// index is deep) and waits for it.
shell::AppContext build_context_on_big_stack() {
  struct Job {
    const sonavel::app::AssetStore* store;
    shell::AppContext context;
  } job{&sonavel::app::asset_store(), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "create-context");
        auto* j = static_cast<Job*>(data);
        j->context = sonavel::app::build_context(*j->store);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

std::expected<void, std::string> setup_main_window(shell::App& app) {
  shell::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.title = "Sonavel";
  options.width = options.min_width = 900;
  options.height = options.min_height = 550;
  options.visible = false;
  options.zoom_hotkeys = true;
  auto window = app.create_window(options);
  if (!window) return std::unexpected(window.error());
  shell::log::info("sonavel", "Main window built");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  std::puts("[init] Initialization successful");
  std::fflush(stdout);

  shell::gtk::Builder builder(args);
  builder.plugin(named("process"));
  builder.plugin(shell::log_plugin({".", "sonavel", shell::log::Filter{shell::log::Level::Info, "taglib"}}));
  builder.plugin(shell::gtk::single_instance_plugin([](shell::App&, std::vector<std::string>, std::string) {}));
  builder.plugin(named("app-close"));
  builder.plugin(named("debug"));
  builder.plugin(shell::prevent_default_plugin(kBlockedKeys));
  builder.plugin(shell::gtk::window_state_plugin(".window-state.json", kWindowStateFlags));
  builder.setup(setup_main_window);

  shell::AppContext context = build_context_on_big_stack();
  if (context.grants.allowed_by_window.empty()) {
    auto keys = builder.command_keys();
    context.grants.allowed_by_window["main"] = {keys.begin(), keys.end()};
  }

  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
    return 1;
  }
  int status = (*app)->run();
  std::fflush(nullptr);
  // Worker threads (runtime, database) may still be parked; leave without unwinding them.
  std::_Exit(status);
}
