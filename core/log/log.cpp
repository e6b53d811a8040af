/*
 * Builds spdlog loggers that share one set of line formats. The public factories mostly hand
 * make() a function that creates the sinks, and make() either returns the logger already
 * registered under the name or builds and registers a new one. Each line then passes through
 * Formatter on its way to the sinks, where RotatingSink also keeps the file below its size limit.
 * Thread names are cached per thread and read while formatting, which is right only because lines
 * are formatted in the thread that logs them.
 */
#include "core/log/log.h"

#include <pthread.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/clock/clock.h"

namespace core::log {
namespace {

thread_local std::string t_name;
// Kept apart from t_name so that an empty name also counts as set and is not looked up again.
thread_local bool t_named = false;

enum class Style { Launcher, Module, Plain };

class Formatter final : public spdlog::formatter {
 public:
  explicit Formatter(Style s) : style_(s) {}
  // Launcher style writes time, logger name, level and thread name before the message, Module
  // style the time and a space, Plain nothing. spdlog's views need not end in a zero byte, so they
  // are appended by length.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto append = [&](std::string_view s) { dest.append(s.data(), s.data() + s.size()); };
    if (style_ != Style::Plain) {
      append(asctime(msg.time));
      if (style_ == Style::Launcher) {
        append(" - ");
        append(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        append(" - ");
        append(level_name(msg.level));
        append(" - [");
        append(thread_name());
        append("] - ");
      } else {
        append(" ");
      }
    }
    append(std::string_view(msg.payload.data(), msg.payload.size()));
    append("\n");
  }
  // spdlog gives each sink of a logger its own formatter and clones it for that; the style is all
  // there is to carry over.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<Formatter>(style_); }

 private:
  Style style_;
};

// Rolls over before a line would make the file reach max_bytes: file -> file.1 -> ... ->
// file.<backups>, the oldest dropped.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingSink(std::filesystem::path file, std::size_t max_bytes, std::size_t backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
    // Opens for appending and starts from the size found, so a restarted process goes on filling
    // the same file and still rolls over in time.
    helper_.open(file_.string(), false);
    size_ = helper_.size();
  }

 protected:
  // base_sink calls this with its mutex held, so the size check, the rollover and the write are
  // one step for all threads.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // With a limit of 100 and 60 bytes written, a 40-byte line rolls over first, while a 39-byte
    // line still fits. A limit of 0 turns rollover off, and an empty file takes even a line above
    // the limit.
    if (max_bytes_ > 0 && size_ + buf.size() >= max_bytes_ && size_ > 0) rotate();
    helper_.write(buf);
    size_ += buf.size();
    helper_.flush();
  }
  void flush_() override { helper_.flush(); }

 private:
  void rotate() {
    helper_.close();
    if (backups_ > 0) {
      auto name = [&](std::size_t i) { return i == 0 ? file_.string() : file_.string() + "." + std::to_string(i); };
      std::remove(name(backups_).c_str());
      // Works from the oldest down so that no file is overwritten before it has moved: with 2
      // backups, file.2 is removed, file.1 becomes file.2, and file becomes file.1. Backups that
      // do not exist yet just make their rename fail, which is ignored.
      for (std::size_t i = backups_; i > 0; --i) std::rename(name(i - 1).c_str(), name(i).c_str());
    }
    helper_.open(file_.string(), backups_ == 0);  // without backups the file starts again
    size_ = 0;
  }

  std::filesystem::path file_;
  std::size_t max_bytes_;
  std::size_t backups_;
  spdlog::details::file_helper helper_;
  std::size_t size_ = 0;
};

// Makes looking up a name and registering it one step; otherwise two threads could both find it
// free, and spdlog throws on the second registration.
std::mutex registry_mu;

template <typename MakeSinks>
std::shared_ptr<spdlog::logger> make(const std::string& name, MakeSinks make_sinks, Style style) {
  std::lock_guard lock(registry_mu);
  // An existing logger wins before make_sinks runs: no file is opened, and the path, limits and
  // style of the later call have no effect.
  if (auto existing = spdlog::get(name)) return existing;
  std::vector<spdlog::sink_ptr> sinks = make_sinks();
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<Formatter>(style));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void make_parent(const std::filesystem::path& file) {
  // A bare file name has no parent, and there is no folder to create for it.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
}

}  // namespace

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

void set_thread_name(std::string name) {
  // Linux allows 16 bytes with the closing zero and rejects a longer name outright, so it is cut
  // rather than lost.
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
  t_name = std::move(name);
  t_named = true;
}

const std::string& thread_name() {
  if (!t_named) {
    // On Linux the main thread's id equals the process id.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) {
      t_name = "MainThread";
    } else {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      t_name = buf;
    }
    t_named = true;
  }
  return t_name;
}

std::string asctime(std::chrono::system_clock::time_point t) {
  core::clock::IndiaTime it = core::clock::to_india(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", it.year, it.month, it.day, it.hour, it.minute,
                it.second, it.millisecond);
  return buf;
}

std::shared_ptr<spdlog::logger> launcher_logger(const std::string& name, const std::filesystem::path& file,
                                                std::size_t max_bytes, std::size_t backups) {
  return make(
      name,
      [&] {
        make_parent(file);
        return std::vector<spdlog::sink_ptr>{std::make_shared<RotatingSink>(file, max_bytes, backups),
                                             std::make_shared<spdlog::sinks::stdout_sink_mt>()};
      },
      Style::Launcher);
}

std::shared_ptr<spdlog::logger> library_logger(const std::string& name, const std::filesystem::path& file,
                                               std::size_t max_bytes, std::size_t backups) {
  return make(
      name,
      [&] {
        make_parent(file);
        return std::vector<spdlog::sink_ptr>{std::make_shared<RotatingSink>(file, max_bytes, backups),
                                             std::make_shared<spdlog::sinks::stderr_sink_mt>()};
      },
      Style::Launcher);
}

std::shared_ptr<spdlog::logger> engine_logger(const std::string& name, const std::filesystem::path& dir) {
  auto def = spdlog::default_logger();
  if (def && !def->name().empty()) {
    // spdlog's own initial default logger has an empty name, so a name means the program set one
    // up. This logger shares those sinks and must not set a formatter, as that would change the
    // program's lines too. It is not registered, so each call makes a new one.
    auto engine = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
    engine->set_level(spdlog::level::info);
    engine->flush_on(spdlog::level::info);
    return engine;
  }
  std::filesystem::create_directories(dir);
  return library_logger(name, dir / (name + ".log"));
}

void print_line(const std::string& line) {
  static std::mutex mu;
  // The text and its newline are separate writes; the lock keeps lines from different callers of
  // this function from mixing.
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::shared_ptr<spdlog::logger> module_logger(const std::string& name, const std::filesystem::path& file) {
  return make(
      name,
      [&] {
        make_parent(file);
        // The false means append: earlier lines survive a restart.
        return std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false)};
      },
      Style::Module);
}

std::shared_ptr<spdlog::logger> stdout_logger(const std::string& name) {
  return make(
      name, [] { return std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::stdout_sink_mt>()}; },
      Style::Plain);
}

}  // namespace core::log
