#pragma once
// Process facilities of the services: the single-instance lock file, shutdown on SIGINT/SIGTERM
// with the work in flight let finish, and the worker registry whose monitor restarts threads that
// ended.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace core::proc {

// A single-instance lock held through an flock on the file, so the kernel releases it when the
// process dies and a killed service never locks out the next start. The file is opened without
// following symbolic links and must be a regular file owned by this user, so a file planted in a
// shared folder cannot redirect or hijack it. The file holds the process id as decimal digits.
class LockFile {
 public:
  enum class Result { Acquired, HeldByOther, Unsafe };
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock. HeldByOther: a running process holds it. Unsafe: the path is a link, not a
  // regular file, or owned by someone else. Errors of the file system throw std::system_error.
  Result acquire(const std::filesystem::path& path);
  // Removes the file when it is still the one this process locked. Returns true when it removed it.
  bool release();
  bool held() const { return fd_ >= 0; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  unsigned long dev_ = 0, ino_ = 0;
};

// Catches SIGINT and SIGTERM for the whole process (call install() before starting threads).
class Shutdown {
 public:
  static void install();
  // Sleeps up to d; returns true as soon as a shutdown signal has arrived.
  static bool wait_for(std::chrono::milliseconds d);
  static bool requested();
  static int signal_number();  // the signal that arrived, 0 if none
  static void request();       // for tests and internal stops
};

// One piece of work that a shutdown must not cut in half, such as an order and its booking. A
// worker holds one around each such piece; once a shutdown signal has arrived no new one opens,
// and the service frame waits for those still open before the process ends (drain_in_flight).
class InFlight {
 public:
  InFlight();  // open unless a shutdown was requested first
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // False: the process is stopping; the work must not begin.
  bool open() const { return open_; }

 private:
  bool open_ = false;
};
// Waits until no InFlight is open, or limit has passed; returns how many are still open.
int drain_in_flight(std::chrono::milliseconds limit);
int in_flight();

// What the registry tells the outside world; any of these may throw, and the error passes to the
// caller of start() (during start-up) or ends the monitor thread (in the monitor), as the system's
// launchers expect.
struct RegistryHooks {
  std::function<void(const std::string& name)> on_started;  // log "Started thread '<name>'." and write the start record
  std::function<void(const std::string& name)> on_died;     // log the warning and write the death record
  std::function<void(const std::string& name, const std::string& what)> on_error;  // an uncaught error in a thread
};

// The worker registry: every long-running thread of a service is started through it; the
// monitor restarts any registered thread whose body ended, with the same body.
class ThreadRegistry {
 public:
  explicit ThreadRegistry(RegistryHooks hooks);
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Starts a detached thread named `name` running `body`, registers it (replacing an entry of the
  // same name in its place) and then calls hooks.on_started.
  void start(const std::string& name, std::function<void()> body);
  // One pass of the monitor: every registered thread found dead is reported and started again;
  // a report that fails (hooks.on_died or on_started throwing) goes to hooks.on_error and does
  // not keep that thread or the others from being started.
  void check_once();
  // The monitor body: check_once() every `period` until shutdown is requested. An error of a
  // pass (a report that could not be written) goes to hooks.on_error and the monitor carries on.
  void monitor(std::chrono::milliseconds period = std::chrono::seconds(10));
  // Starts the monitor itself as a registered thread named "ThreadMonitor".
  void start_monitor(std::chrono::milliseconds period = std::chrono::seconds(10));

  std::vector<std::string> names() const;
  bool alive(const std::string& name) const;

 private:
  struct Entry {
    std::string name;
    std::function<void()> body;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  RegistryHooks hooks_;
  mutable std::mutex lock_;
  std::vector<Entry> entries_;  // registry order = first registration order
};

}  // namespace core::proc
