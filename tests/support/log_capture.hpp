/*
 * Captures log records for a test: it installs a sink on the shell log facility that appends each
 * record to a list guarded by a mutex, and uninstalls it on destruction. The sink holds its own
 * shared_ptr to that state, so the list lives as long as whichever copy of the sink survives, and
 * the queries work on copies taken under the same mutex.
 */
#pragma once
// Collects the log facility's records (level, target, message) while it lives.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/log.hpp"

namespace sonavel::testing {

struct LogEntry {
  shell::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(shell::log::Level max_level = shell::log::Level::Info) : state_(std::make_shared<State>()) {
    shell::log::install({.max_level = max_level, .quiet_target = "taglib"},
                        {[state = state_](const shell::log::Record& r, std::string_view) {
                          std::lock_guard lock(state->mutex);
                          state->entries.push_back({r.level, std::string(r.target), std::string(r.message)});
                        }});
  }
  ~LogCapture() { shell::log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
  }
  std::vector<std::string> messages(std::string_view target = {}) const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      // An empty target selects messages from every target.
      if (target.empty() || e.target == target) out.push_back(e.message);
    }
    return out;
  }
  bool contains(std::string_view message) const {
    // Compares whole messages exactly, across all targets.
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<LogEntry> entries;
  };
  std::shared_ptr<State> state_;
};

}  // namespace sonavel::testing
