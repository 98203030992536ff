#pragma once
// A library database in a temporary folder, opened through plugin "database" on a
// display-free shell, with helpers to fill it and to call its commands.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libs/database/queries.hpp"
#include "plugins/db.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace sonavel::testing {

inline Track make_track(std::string id, std::string album = "Album", std::optional<std::uint16_t> year = 2000) {
  Track t;
  t.id = id;
  t.path = "/music/" + id + ".mp3";
  t.title = "Title " + id;
  t.album = std::move(album);
  t.album_artist = "Artist";
  t.artists = {"Artist"};
  t.genres = {"Rock"};
  t.year = year;
  t.duration = 180;
  t.track_no = 1;
  return t;
}

// Waits (bounded) until the background open has registered the library state.
inline std::shared_ptr<DBState> wait_for_state(shell::App& app) {
  for (int i = 0; i < 500; ++i) {
    if (auto state = app.try_state<DBState>()) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

struct Library {
  TempDir dir;
  FakeApp app;
  std::shared_ptr<DBState> state;

  Library() {
    if (!app.add_plugin(plugins::database_plugin(dir.path()))) throw std::runtime_error("setup failed");
    state = wait_for_state(app);
    if (!state) throw std::runtime_error("library did not open");
  }

  std::filesystem::path db_file() const { return dir / "sonavel.db"; }

  void add(const std::vector<Track>& tracks) {
    auto guard = state->lock_db();
    for (const auto& t : tracks) {
      if (auto r = insert_track(*guard, t); !r) throw std::runtime_error(r.error().display());
    }
  }
  void sql(const std::string& text) {
    auto guard = state->lock_db();
    if (auto r = guard->execute_batch(text); !r) throw std::runtime_error(r.error().display());
  }
  // Calls a command as the page does and returns the JSON result or the error value.
  shell::InvokeResult call(const std::string& command, shell::Json args = shell::Json::object()) {
    return app.invoke("database", command, std::move(args));
  }
  // Result that must succeed.
  shell::Json ok(const std::string& command, shell::Json args = shell::Json::object()) {
    auto r = call(command, std::move(args));
    if (!r) throw std::runtime_error("command " + command + " failed: " + r.error().dump());
    return *r;
  }
  // Error text that must come back.
  std::string err(const std::string& command, shell::Json args = shell::Json::object()) {
    auto r = call(command, std::move(args));
    if (r) throw std::runtime_error("command " + command + " succeeded: " + r->dump());
    return r.error().get<std::string>();
  }
};

}  // namespace sonavel::testing
