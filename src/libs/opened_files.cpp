/*
 * Keeps a map from track id to file path behind a reader-writer lock: the add overloads take the
 * unique lock, while lookups and listings take the shared one. A later add replaces the path of an
 * id already present. One instance per application lives in the app's managed state and is reached
 * through of().
 */
#include "libs/opened_files.hpp"

#include <mutex>

#include "shell/app.hpp"

namespace sonavel {

void OpenedFiles::add(const std::vector<Track>& tracks) {
  std::unique_lock lock(mutex_);
  for (const Track& track : tracks) paths_.insert_or_assign(track.id, track.path);
}

void OpenedFiles::add(const OpenedFiles& other) {
  // Adding itself would change nothing, so it returns early.
  if (&other == this) return;
  std::unordered_map<std::string, std::string> copy;
  {
    // The copy is taken under the other's shared lock, which is released before this object's
    // unique lock is taken, so no thread holds both locks and cross-adds between two instances
    // cannot deadlock.
    std::shared_lock lock(other.mutex_);
    copy = other.paths_;
  }
  std::unique_lock lock(mutex_);
  for (auto& [id, path] : copy) paths_.insert_or_assign(id, std::move(path));
}

std::optional<std::string> OpenedFiles::path_of(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = paths_.find(std::string(id));
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> OpenedFiles::paths() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(paths_.size());
  // The order of the result follows the unordered map and carries no meaning.
  for (const auto& [id, path] : paths_) out.push_back(path);
  return out;
}

std::size_t OpenedFiles::size() const {
  std::shared_lock lock(mutex_);
  return paths_.size();
}

std::shared_ptr<OpenedFiles> OpenedFiles::of(shell::App& app) {
  if (auto found = app.try_state<OpenedFiles>()) return found;
  app.manage(std::make_shared<OpenedFiles>());  // a racing caller's registration wins; both get it
  return app.try_state<OpenedFiles>();
}

}  // namespace sonavel
