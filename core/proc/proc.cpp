/*
 * Implements the process facilities on flock, sigwait and detached threads. Signal state is
 * global: install() blocks the signals, the watcher thread receives one and stores its number, and
 * waiters wake through a condition variable. InFlight reads that state under its own mutex, so the
 * count of open work can only fall once a shutdown is requested, and drain_in_flight waits for it
 * to reach zero. The registry gives each run of a thread its own alive flag, which check_once
 * reads to decide on a restart.
 */
#include "core/proc/proc.h"

#include "core/log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <system_error>

namespace core::proc {

// ---- LockFile -----------------------------------------------------------------------------

LockFile::~LockFile() { release(); }

// The order matters: open, check, lock, and only then write. Until the lock is held the file may
// belong to a running holder, so the open does not truncate it. The members are set last, so a
// failed attempt leaves the object not held and a later call can try again.
LockFile::Result LockFile::acquire(const std::filesystem::path& path) {
  if (fd_ >= 0) return Result::Acquired;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Result::Unsafe;
    throw std::system_error(errno, std::generic_category(), "cannot open lock file " + path.string());
  }
  struct stat st {};
  // Checks the open descriptor and not the path, so the file checked is the one locked and written
  // below. A link count above 1 means the same file has another name, whose content the truncation
  // would wipe; 0 means it was unlinked after the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return Result::Unsafe;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may change errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Result::HeldByOther;
    throw std::system_error(e, std::generic_category(), "cannot lock " + path.string());
  }
  std::string pid = std::to_string(::getpid());
  // Without the truncation a shorter id would leave digits of an older one: 678 written over 12345
  // would read 67845.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot write lock file " + path.string());
  }
  path_ = path;
  fd_ = fd;
  // Device and inode identify the file itself, so release() can tell it from a new file under the
  // same path.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return Result::Acquired;
}

bool LockFile::release() {
  if (fd_ < 0) return false;
  bool removed = false;
  struct stat st {};
  // Only remove the file that is still ours: someone may have deleted or replaced it.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    // Unlinked while the descriptor is still open, so the lock is held until the name is gone.
    removed = ::unlink(path_.c_str()) == 0;
  }
  ::close(fd_);
  fd_ = -1;
  return removed;
}

// ---- Shutdown -----------------------------------------------------------------------------

namespace {
std::atomic<int> g_signal{0};
std::mutex g_mu;
std::condition_variable g_cv;
std::once_flag g_installed;

void on_signal(int sig) { g_signal.store(sig); }

// A small named thread turns the async-signal flag into a condition-variable wake-up.
void watcher() {
  pthread_setname_np(pthread_self(), "SignalWatch");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // Takes one signal and then the thread ends. Later ones stay blocked and pending, so a second
  // Ctrl-C does not cut the orderly stop short.
  if (sigwait(&set, &sig) == 0) {
    g_signal.store(sig);
    // The flag is set before the mutex is taken. A waiter has then either seen the flag or is
    // already waiting when the notification comes, so the wake-up cannot be lost.
    std::lock_guard<std::mutex> l(g_mu);
    g_cv.notify_all();
  }
}
}  // namespace

// A new thread inherits the signal mask of the thread that creates it. One started before this
// call keeps the signals unblocked, and a SIGINT delivered there would end the process by the
// default action. Further calls do nothing.
void Shutdown::install() {
  std::call_once(g_installed, [] {
    // Block the signals in every thread started from here on; the watcher takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watcher).detach();
    (void)on_signal;
  });
}

bool Shutdown::wait_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(g_mu);
  // The predicate is checked before sleeping, so a signal that came earlier returns true at once.
  // False means d passed without one.
  return g_cv.wait_for(l, d, [] { return g_signal.load() != 0; });
}

bool Shutdown::requested() { return g_signal.load() != 0; }
int Shutdown::signal_number() { return g_signal.load(); }

void Shutdown::request() {
  g_signal.store(SIGTERM);
  std::lock_guard<std::mutex> l(g_mu);
  g_cv.notify_all();
}

// ---- InFlight -----------------------------------------------------------------------------

namespace {
std::mutex g_flight_mu;
std::condition_variable g_flight_cv;
int g_flight = 0;  // guarded by g_flight_mu
}  // namespace

InFlight::InFlight() {
  // Counted before the signal is read, so that a drain that has seen the signal also sees this
  // piece of work, or the piece sees the signal and does not begin.
  std::lock_guard<std::mutex> l(g_flight_mu);
  if (Shutdown::requested()) return;
  ++g_flight;
  open_ = true;
}

InFlight::~InFlight() {
  if (!open_) return;
  std::lock_guard<std::mutex> l(g_flight_mu);
  // Only the last piece to close wakes the drain, which waits for zero.
  if (--g_flight == 0) g_flight_cv.notify_all();
}

int drain_in_flight(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(g_flight_mu);
  g_flight_cv.wait_for(l, limit, [] { return g_flight == 0; });
  return g_flight;
}

int in_flight() {
  std::lock_guard<std::mutex> l(g_flight_mu);
  return g_flight;
}

// ---- ThreadRegistry -----------------------------------------------------------------------

ThreadRegistry::ThreadRegistry(RegistryHooks hooks) : hooks_(std::move(hooks)) {}

void ThreadRegistry::start(const std::string& name, std::function<void()> body) {
  // A fresh flag for each run: if an entry is replaced while its old thread still runs, that
  // thread later clears its own flag and not the one of its successor.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto on_error = hooks_.on_error;
  // Captures copies and not the registry, so the wrapper itself does not touch the registry after
  // start() returns.
  std::thread t([name, body, alive, on_error] {
    core::log::set_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      if (on_error) on_error(name, e.what());
    } catch (...) {
      if (on_error) on_error(name, "unknown error");
    }
    // Cleared after on_error has returned, so a thread seen as dead has finished its report.
    alive->store(false);
  });
  t.detach();
  {
    std::lock_guard<std::mutex> l(lock_);
    bool replaced = false;
    for (auto& e : entries_) {
      if (e.name == name) {
        e.body = body;
        e.alive = alive;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries_.push_back(Entry{name, body, alive});
  }
  // Called without the lock, so the hook may itself use names() or alive().
  if (hooks_.on_started) hooks_.on_started(name);
}

void ThreadRegistry::check_once() {
  std::vector<std::string> names = this->names();
  for (auto& name : names) {
    // The entry is copied out because start() takes the same non-recursive mutex; calling it with
    // the lock held would deadlock.
    Entry copy;
    {
      std::lock_guard<std::mutex> l(lock_);
      bool found = false;
      for (auto& e : entries_) {
        if (e.name == name) {
          copy = e;
          found = true;
          break;
        }
      }
      if (!found) continue;
    }
    if (copy.alive->load()) continue;
    if (hooks_.on_died) hooks_.on_died(name);
    start(name, copy.body);
  }
}

void ThreadRegistry::monitor(std::chrono::milliseconds period) {
  while (!Shutdown::wait_for(period)) {
    // A failed report write must not end supervision: the dead thread is found again next pass.
    try {
      check_once();
    } catch (const std::exception& e) {
      if (hooks_.on_error) hooks_.on_error("ThreadMonitor", e.what());
    }
  }
}

void ThreadRegistry::start_monitor(std::chrono::milliseconds period) {
  // The body keeps a pointer to this registry, which must therefore outlive the detached monitor.
  start("ThreadMonitor", [this, period] { monitor(period); });
}

std::vector<std::string> ThreadRegistry::names() const {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<std::string> out;
  for (auto& e : entries_) out.push_back(e.name);
  return out;
}

bool ThreadRegistry::alive(const std::string& name) const {
  std::lock_guard<std::mutex> l(lock_);
  for (auto& e : entries_)
    if (e.name == name) return e.alive->load();
  return false;
}

}  // namespace core::proc
