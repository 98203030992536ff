#include "shell/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "shell/files.hpp"

namespace shell::log {

namespace {

struct Logger {
  Filter filter;
  std::vector<Sink> sinks;
};

// The installed logger. Readers (the level check) share the lock; writing a record
// takes it exclusively so that lines from different threads never interleave.
std::shared_mutex g_mutex;
std::shared_ptr<Logger> g_logger;

// Set while this thread runs the sinks: a record logged from inside a sink (say, by
// the code that forwards lines to the page) is dropped instead of deadlocking.
thread_local bool t_in_sinks = false;

std::mutex g_clock_mutex;
Clock g_clock;

std::chrono::system_clock::time_point now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[37m";
  }
}

bool is_target_or_below(std::string_view target, std::string_view parent) {
  if (parent.empty() || !target.starts_with(parent)) return false;
  return target.size() == parent.size() || target.substr(parent.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

namespace {

// Appends `text` to `out` with its control characters escaped (see format_line); the
// runs between them are copied whole.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!c1 && !((c < 0x20 && c != '\t') || c == 0x7F)) continue;
    out.append(text, run, i - run);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c1) {
      // U+0080 to U+009F, the C1 controls in UTF-8 (U+009B introduces a colour sequence).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
    run = i + 1;
  }
  out.append(text, run);
}

}  // namespace

std::string format_line(const Record& record) {
  const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}{}\x1b[0m][{}] ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 level_colour(record.level), level_name(record.level), record.target);
  line.reserve(line.size() + record.message.size());
  append_escaped(line, record.message);
  return line;
}

bool Filter::admits(Level level, std::string_view target) const {
  if (is_target_or_below(target, quiet_target)) return level <= Level::Error;
  return level <= max_level;
}

void install(Filter filter, std::vector<Sink> sinks) {
  auto logger = std::make_shared<Logger>(Logger{std::move(filter), std::move(sinks)});
  std::unique_lock lock(g_mutex);
  g_logger = std::move(logger);
}

void uninstall() {
  std::unique_lock lock(g_mutex);
  g_logger.reset();
}

bool enabled(Level level, std::string_view target) {
  if (t_in_sinks) return false;
  std::shared_lock lock(g_mutex);
  return g_logger && g_logger->filter.admits(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (t_in_sinks) return;
  const Record record{level, target, message, now()};
  std::unique_lock lock(g_mutex);
  if (!g_logger || !g_logger->filter.admits(level, target)) return;
  const std::string line = format_line(record);
  t_in_sinks = true;
  struct Reset {
    ~Reset() { t_in_sinks = false; }
  } reset;
  for (const auto& sink : g_logger->sinks) {
    try {
      sink(record, line);
    } catch (...) {
      // A failing sink must not take the others (or the caller) down.
    }
  }
}

void set_clock(Clock clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

Sink stdout_sink() {
  return [](const Record&, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

// ---------------------------------------------------------------- file sink

struct FileSink::Impl {
  std::mutex mutex;
  std::filesystem::path path;
  std::uintmax_t limit;
  int fd = -1;
  bool refused = false;  // said once on standard error

  ~Impl() { close_file(); }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Regular files only (or a link to one): a FIFO, device, socket or folder at the
  // log's name or behind a link there is not even opened, and what is opened is opened
  // without waiting and checked on the descriptor, so that one swapped in meanwhile can
  // neither hold up a line (and with it the start) nor take the lines.
  void open_file(bool truncate) {
    close_file();
    if (const auto refusal = files::refuse_not_regular(path)) return refuse(refusal);
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    fd = ::open(path.c_str(), flags, files::kPrivateFileMode);
    if (fd < 0) {
      // A FIFO without reader put in its place since the check, say.
      if (const auto refusal = files::refuse_not_regular(path)) refuse(refusal);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close_file();
      refuse(files::refuse_not_regular(path));
    }
  }

  // Says once, on standard error, why nothing is written to the log.
  void refuse(std::error_code why) {
    if (!refused) {
      const std::string reason = why ? why.message() : "it is not a regular file";
      std::fputs(fmt::format("The log file {:?} is not written: {}\n", path.string(), reason).c_str(), stderr);
    }
    refused = true;
  }

  // Starts a new, empty file in place of the current one.
  void begin_new_file() {
    close_file();
    ::unlink(path.c_str());
    open_file(true);
  }

  // True when the open descriptor still refers to the file at `path`.
  bool still_linked() const {
    if (fd < 0) return false;
    struct stat at_path {}, open {};
    if (::stat(path.c_str(), &at_path) != 0 || ::fstat(fd, &open) != 0) return false;
    return at_path.st_dev == open.st_dev && at_path.st_ino == open.st_ino;
  }

  std::uintmax_t current_size() const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
    return static_cast<std::uintmax_t>(st.st_size);
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

FileSink::FileSink(std::filesystem::path path, std::uintmax_t limit) : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(path);
  impl_->limit = limit;
  files::create_private_folders(impl_->path.parent_path());
  struct stat st {};
  if (::stat(impl_->path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= limit) {
    impl_->begin_new_file();
  } else {
    impl_->open_file(false);
  }
}

FileSink::~FileSink() = default;

void FileSink::write_line(std::string_view line) {
  std::lock_guard lock(impl_->mutex);
  auto& f = *impl_;
  // The file may have been deleted or replaced under us: start writing to a new one.
  if (!f.still_linked()) {
    files::create_private_folders(f.path.parent_path());
    f.open_file(false);
    if (f.fd < 0) return;
  }
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  const std::uintmax_t size = f.current_size();
  if (size > 0 && size + data.size() > f.limit) {
    f.begin_new_file();
    if (f.fd < 0) return;
  }
  f.write_all(data);
}

Sink FileSink::sink() {
  FileSink self = *this;
  return [self](const Record&, std::string_view line) mutable { self.write_line(line); };
}

}  // namespace shell::log
