/*
 * Runs a throwaway dbus-daemon for a test and serves fake D-Bus objects on it. PrivateSessionBus
 * writes a session config that names a socket in its temporary directory, then spawns the daemon
 * and reads the address the daemon prints. It exports that address as DBUS_SESSION_BUS_ADDRESS, so
 * later session connections in the process, including FakeDBusService's, reach that daemon.
 * FakeDBusService opens its own private connection, claims a bus name and polls on a background
 * thread. Each method call to its object path is decoded into a FakeDBusCall, recorded under a
 * mutex and answered with what the handler returns.
 */
#include "fake_dbus_service.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

// Passed to posix_spawnp so the daemon inherits the test's environment.
extern char** environ;

namespace sonavel::testing {

namespace {

// The default policy lets any connection send to and own any name, so a fake service can claim
// whatever name a test gives it; @SOCKET@ is replaced by a path in the bus's temporary directory.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Reads one line from `fd` within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Reads one byte at a time so nothing past the newline is taken from the pipe, and polls in 100
  // ms slices so the deadline is rechecked even while nothing arrives.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    // End of file or a read error: return what was collected so far, which may be empty.
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  // Deadline reached: a partial line without its newline, or an empty string if nothing came.
  return line;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(bool unreachable) {
  // Saved so the destructor can put the caller's value back, or unset the variable if there was
  // none.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_previous_ = true;
    previous_ = previous;
  }
  if (unreachable) {
    // Nothing creates this socket, so every connection attempt fails; pid_ stays -1, so the
    // destructor only restores the environment.
    address_ = "unix:path=" + (dir_ / "nonexistent").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return;
  }
  std::string config = kBusConfig;
  // 8 is the length of "@SOCKET@".
  config.replace(config.find("@SOCKET@"), 8, (dir_ / "bus").string());
  const auto config_path = dir_.write("session.conf", config);

  int fds[2];
  // O_CLOEXEC keeps both ends out of other children; dup2 onto stdout gives the daemon a copy that
  // does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string daemon_log = (dir_ / "dbus-daemon.log").string();
  // The daemon's stderr goes to a log file in the temporary directory rather than into the test
  // output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, daemon_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string config_arg = "--config-file=" + config_path.string();
  // --print-address writes the bus address as one line to stdout, which is the pipe; --nofork
  // keeps pid_ the daemon's own pid, so the destructor can signal and reap it.
  const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address", nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read_line would never see end of file if the daemon
  // exited early.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start dbus-daemon");
  }
  // The read end stays open while the daemon runs: closing it could kill the daemon
  // with SIGPIPE on its next write.
  output_fd_ = fds[0];
  // Waits up to 10 s for the address line; an empty result means the daemon exited or printed
  // nothing in time.
  address_ = read_line(output_fd_, std::chrono::seconds(10));
  if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  // libdbus remembers the session address for the life of the process; forget it so
  // that the next bus of this process is found. Every connection is closed by now.
  dbus_shutdown();
  // SIGTERM, then waitpid, so the daemon has ended and been reaped before the members, the
  // temporary directory among them, are destroyed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) close(output_fd_);
  if (had_previous_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

FakeDBusService::FakeDBusService(std::string bus_name, std::string object_path, Handler handler)
    : object_path_(std::move(object_path)), handler_(std::move(handler)) {
  DBusError error;
  dbus_error_init(&error);
  // A private connection belongs to this object alone, which is what allows closing it in the
  // destructor.
  connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (connection_ == nullptr) {
    std::string text = error.message ? error.message : "no session bus";
    dbus_error_free(&error);
    throw std::runtime_error("fake service cannot connect: " + text);
  }
  // Without this, libdbus would exit the whole test process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  // With DO_NOT_QUEUE, a name that another connection already owns is refused at once instead of
  // being queued, and the constructor throws.
  const int owned = dbus_bus_request_name(connection_, bus_name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
  dbus_error_free(&error);
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    throw std::runtime_error("fake service cannot own " + bus_name);
  }
  // Started last, once connection_, object_path_ and handler_ are ready for serve to use.
  thread_ = std::thread([this] { serve(); });
}

FakeDBusService::~FakeDBusService() {
  // serve rechecks stop_ after each read_write, which waits at most 50 ms, so join returns soon
  // after; the connection is closed only once the thread no longer uses it.
  stop_ = true;
  thread_.join();
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

std::vector<FakeDBusCall> FakeDBusService::calls() const {
  // Returns a copy taken under the lock, because serve appends from its own thread.
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeDBusService::members() const {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.member);
  return names;
}

void FakeDBusService::serve() {
  while (!stop_) {
    // Waits up to 50 ms for I/O, then drains every queued message before stop_ is checked again.
    dbus_connection_read_write(connection_, 50);
    while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
      // Only method calls to object_path_ are recorded and answered; signals, replies and calls to
      // other paths are released unanswered.
      if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
          object_path_ == (dbus_message_get_path(message) ? dbus_message_get_path(message) : "")) {
        FakeDBusCall call;
        call.interface = dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "";
        call.member = dbus_message_get_member(message) ? dbus_message_get_member(message) : "";
        DBusMessageIter iter;
        // Arguments are flattened in order: uint32 and string values go to args, string keys of
        // dictionary arrays go to dict_keys, and other types are skipped. E.g. a call ("app", 7u,
        // {"urgency": ...}) records args ["app", 7] and dict_keys ["urgency"].
        if (dbus_message_iter_init(message, &iter)) {
          do {
            const int type = dbus_message_iter_get_arg_type(&iter);
            if (type == DBUS_TYPE_UINT32) {
              dbus_uint32_t v;
              dbus_message_iter_get_basic(&iter, &v);
              call.args.emplace_back(static_cast<std::uint32_t>(v));
            } else if (type == DBUS_TYPE_STRING) {
              const char* v;
              dbus_message_iter_get_basic(&iter, &v);
              call.args.emplace_back(std::string(v));
            } else if (type == DBUS_TYPE_ARRAY && dbus_message_iter_get_element_type(&iter) == DBUS_TYPE_DICT_ENTRY) {
              DBusMessageIter entries;
              dbus_message_iter_recurse(&iter, &entries);
              for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
                DBusMessageIter entry;
                dbus_message_iter_recurse(&entries, &entry);
                // Entries whose key is not a string are skipped.
                if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
                const char* key;
                dbus_message_iter_get_basic(&entry, &key);
                call.dict_keys.emplace_back(key);
              }
            }
          } while (dbus_message_iter_next(&iter));
        }
        {
          // Recorded before the handler runs, so a test sees the call even when the reply is an
          // error.
          std::lock_guard lock(mutex_);
          calls_.push_back(call);
        }
        // The handler runs on the service thread, not the test's, so whatever it captures must be
        // usable from there.
        const FakeDBusReply answer = handler_(call);
        DBusMessage* reply = nullptr;
        if (answer.kind == FakeDBusReply::Kind::Error) {
          reply = dbus_message_new_error(message, answer.error_name.c_str(), "refused by the fake service");
        } else {
          reply = dbus_message_new_method_return(message);
          for (const auto& value : answer.values) {
            if (const auto* n = std::get_if<std::uint32_t>(&value)) {
              dbus_uint32_t v = *n;
              dbus_message_append_args(reply, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
            } else if (const auto* text = std::get_if<std::string>(&value)) {
              const char* s = text->c_str();
              dbus_message_append_args(reply, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
            } else {
              // Array replies need a contiguous array of const char*, which stays valid while
              // `value` and `items` live through the append.
              std::vector<const char*> items;
              for (const auto& item : std::get<std::vector<std::string>>(value)) items.push_back(item.c_str());
              const char** data = items.data();
              dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &data, static_cast<int>(items.size()),
                                       DBUS_TYPE_INVALID);
            }
          }
        }
        dbus_connection_send(connection_, reply, nullptr);
        // Flushed at once so the reply is not left in the outgoing queue until the next
        // read_write.
        dbus_connection_flush(connection_);
        dbus_message_unref(reply);
      }
      dbus_message_unref(message);
    }
  }
}

}  // namespace sonavel::testing
