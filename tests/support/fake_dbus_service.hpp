#pragma once
// D-Bus doubles for tests: a private session bus of the test's own, and small fake
// services on it that record every method call and answer as the test says.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <variant>
#include <vector>

#include "temp_dir.hpp"

struct DBusConnection;

namespace sonavel::testing {

// Starts a dbus-daemon with a minimal session configuration (no service activation)
// and points DBUS_SESSION_BUS_ADDRESS at it; stops it and restores the variable when
// destroyed. Destroy every D-Bus connection before the bus. With `unreachable`, no daemon is started and the address leads nowhere.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(bool unreachable = false);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string address_;
  std::string previous_;
  bool had_previous_ = false;
};

// uint32, string and (in replies) array of strings.
using FakeDBusValue = std::variant<std::uint32_t, std::string, std::vector<std::string>>;

struct FakeDBusCall {
  std::string interface;
  std::string member;
  std::vector<FakeDBusValue> args;  // uint32 and string arguments, in order (others left out)
  std::vector<std::string> dict_keys;  // the string keys of dictionary arguments (e.g. hints), in order
};

struct FakeDBusReply {
  enum class Kind { Values, Error };
  Kind kind = Kind::Values;
  std::vector<FakeDBusValue> values;
  std::string error_name;

  static FakeDBusReply with(std::vector<FakeDBusValue> values) { return {Kind::Values, std::move(values), {}}; }
  static FakeDBusReply error(std::string name) { return {Kind::Error, {}, std::move(name)}; }
};

// Owns `bus_name` on the session bus and answers method calls on `object_path`
// with `handler`, on a thread of its own.
class FakeDBusService {
 public:
  using Handler = std::function<FakeDBusReply(const FakeDBusCall&)>;
  FakeDBusService(std::string bus_name, std::string object_path, Handler handler);
  ~FakeDBusService();
  FakeDBusService(const FakeDBusService&) = delete;
  FakeDBusService& operator=(const FakeDBusService&) = delete;

  std::vector<FakeDBusCall> calls() const;
  std::vector<std::string> members() const;  // the called method names, in order

 private:
  void serve();

  std::string object_path_;
  Handler handler_;
  DBusConnection* connection_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<FakeDBusCall> calls_;
  std::thread thread_;
};

}  // namespace sonavel::testing
