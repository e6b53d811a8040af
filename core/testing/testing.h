#pragma once
// Test support shared by every test: loopback ports, temporary folders, child processes, and the
// servers (redis-server, docstore) that a test starts for itself.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Waits until something accepts connections on 127.0.0.1:port; false on time-out.
bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The build tree (the deployment root during tests) and the source tree.
std::filesystem::path build_dir();

// A fresh folder under the system temp dir, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The settings that run a program on a clock started at `start` (libfaketime's FAKETIME, e.g.
// "@2026-12-28 04:30:00", which then runs on). Debian's libfaketime (multi-threaded build) is
// preloaded into the program itself, so it keeps its own pid for signals; the faketime wrapper
// would stand in between, and it refuses to start where an earlier killed program left its
// shared-memory names behind under the wrapper's pid. Timed waits keep the real monotonic clock:
// a faked one would put their deadlines hours away.
std::map<std::string, std::string> faketime_env(const std::string& start);

// A child process; killed (SIGTERM, then SIGKILL) when destroyed unless it has exited, and sent
// SIGTERM by the kernel when the thread that started it ends (so nothing outlives a test program).
class Process {
 public:
  Process() = default;
  // argv[0] is the program (looked up on PATH when it has no slash). env entries are added to the
  // child's environment. Output goes to log_file when given, else is inherited.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
          std::filesystem::path log_file = {}, std::filesystem::path cwd = {});
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for exit; returns the exit status (128+signal when killed), or -1 on time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void stop();  // SIGTERM, wait up to 5 s, then SIGKILL

 private:
  int pid_ = -1;
  int status_ = -1;
  bool fakes_time_ = false;  // runs under libfaketime: its shared-memory names go with it
  void reaped(int st);
};

// redis-server on a free loopback port, no persistence, stopped on destruction.
class RedisServer {
 public:
  explicit RedisServer(std::string password = {});
  int port() const { return port_; }
  void stop() { proc_.stop(); }
  void restart();

 private:
  TempDir dir_;
  int port_;
  std::string password_;
  Process proc_;
  void start(bool may_move_port);
};

// The project's docstore on a free loopback port with a fresh data folder, stopped on destruction.
// Without users, it runs with --no-auth; with users it writes a 0600 users file.
class DocstoreServer {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> users;  // (user, password)
    std::vector<std::string> extra_args;                     // e.g. "--sync=never"
    int port = 0;                                            // 0: a free one
  };
  DocstoreServer();
  explicit DocstoreServer(Options opts);
  int port() const { return port_; }
  const std::filesystem::path& dbpath() const { return dbpath_; }
  // mongodb://127.0.0.1:<port>/ (with credentials of the first user when there are users).
  std::string uri() const;
  int pid() const { return proc_.pid(); }  // benchmarks read its CPU time and memory
  void kill9();
  void restart();  // start again on the same data folder and port
  void stop() { proc_.stop(); }

 private:
  Options opts_;
  TempDir dir_;
  std::filesystem::path dbpath_;
  int port_;
  Process proc_;
  void start(bool may_move_port);
};

// What benchmarks read of a running process. Processor time (user + system) in seconds from a
// /proc stat file (/proc/<pid>/stat, or a thread's /proc/<pid>/task/<tid>/stat), and of a process;
// a "Key: N kB" line of /proc/<pid>/status (VmRSS, VmHWM) in KiB. 0 when unreadable.
double cpu_seconds_of_stat(const std::string& stat_path);
double process_cpu_seconds(int pid);
double process_status_kib(int pid, const std::string& key);
// Processor time in seconds of each of a process's threads, summed by thread name (as the
// kernel keeps it, 15 bytes at most).
std::map<std::string, double> thread_cpu_seconds(int pid);
// This process's own processor time (user + system) in seconds, and its peak resident size in
// MiB, from getrusage.
double self_cpu_seconds();
long self_max_rss_mb();
// The p-quantile (0..1) of v by nearest rank; 0 for an empty v.
double percentile(std::vector<double> v, double p);

// Path of the docstore program in the build tree.
std::filesystem::path docstore_binary();

}  // namespace testing_support
