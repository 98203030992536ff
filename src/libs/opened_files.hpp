#pragma once
// Audio files the user opened with the player: the files named on its command line
// and those a later launch hands over. They may lie outside the library, so the
// stream server looks here when the library does not know a track id.
//
// Filled only from the command line (never from the page), so the page can reach a
// file outside the library only when the user named it. Thread-safe. Entries stay
// until exit: the start-up queue is offered again on every load of the page.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/database/records.hpp"

namespace shell {
class App;
}

namespace sonavel {

class OpenedFiles {
 public:
  // Records each track's id with its path (read from the file itself, so the path is
  // the canonical one its id was made from).
  void add(const std::vector<Track>& tracks);
  void add(const OpenedFiles& other);

  // The path of the opened file with this track id, if the user opened one.
  std::optional<std::string> path_of(std::string_view id) const;
  std::size_t size() const;
  // Every opened file's path.
  std::vector<std::string> paths() const;

  // The application's registry, registered in its state on first use.
  static std::shared_ptr<OpenedFiles> of(shell::App& app);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> paths_;
};

}  // namespace sonavel
