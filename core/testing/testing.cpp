/*
 * Gives tests and benchmarks their surroundings: ports, temporary folders, child processes and
 * resource readings. Process is the base, and a positive pid in it means a child that has not been
 * reaped yet. RedisServer and DocstoreServer build an argument list and pass it to
 * start_own_server, which hands back a Process once the log shows the ready line and the port
 * answers. Both declare their folder before their process, so the child is stopped before its
 * files are removed.
 */
#include "core/testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/http/percent.h"

namespace testing_support {
namespace fs = std::filesystem;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each try, since one whose connect failed can't be relied on for another.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

fs::path build_dir() {
  // The environment variable wins over the path compiled in under the same name.
  if (const char* e = std::getenv("CORVANE_BUILD_DIR")) return e;
  return CORVANE_BUILD_DIR;
}

fs::path docstore_binary() { return build_dir() / "docstore" / "docstore"; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl then holds the real
  // name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored; an exception leaving a destructor would end
  // the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::map<std::string, std::string> faketime_env(const std::string& start) {
  // Debian keeps the library one level down, in a folder named after the architecture, such as
  // x86_64-linux-gnu.
  for (auto& dir : fs::directory_iterator("/usr/lib")) {
    fs::path p = dir.path() / "faketime" / "libfaketimeMT.so.1";
    if (fs::exists(p)) return {{"LD_PRELOAD", p.string()}, {"FAKETIME", start}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
  }
  throw std::runtime_error("libfaketime is not installed (Debian package faketime)");
}

// Returns as soon as the fork succeeds. A failure in the child shows up later as its exit status:
// 126 when the setup failed, 127 when the program could not be run.
Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, fs::path log_file, fs::path cwd)
    : fakes_time_(env.count("FAKETIME") > 0) {
  if (argv.empty()) throw std::invalid_argument("Process: empty argv");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // A server a test started must not outlive the test program, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would not come; being adopted
    // by process 1 reveals that case.
    if (::getppid() == 1) ::_exit(126);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (!log_file.empty()) {
      // Appending keeps the output of earlier starts, and start_own_server relies on this when it
      // searches past the old end.
      int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    // Keeps the child from reading the test program's standard input.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // execvp needs a null-terminated array. The pointers refer to argv's own strings, which stay
    // alive until the program is replaced.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Process::~Process() { stop(); }

// The source gives up its pid, so its destructor won't stop the child that now belongs here.
Process::Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_), fakes_time_(o.fakes_time_) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The current child must end first: once pid_ is overwritten, nothing here could stop or reap
    // it.
    stop();
    pid_ = o.pid_;
    status_ = o.status_;
    fakes_time_ = o.fakes_time_;
    o.pid_ = -1;
  }
  return *this;
}

// Also does the reaping: the first call after the child's end stores its status through reaped()
// and clears pid_.
bool Process::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped(st);
    return false;
  }
  return true;
}

void Process::reaped(int st) {
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // libfaketime names its shared memory after the pid and removes it only on a normal exit; a
  // killed program would leave it for a later one of the same pid to trip over.
  if (fakes_time_) {
    ::shm_unlink(("/faketime_shm_" + std::to_string(pid_)).c_str());
    ::sem_unlink(("/faketime_sem_" + std::to_string(pid_)).c_str());
  }
  // Cleared last, since the names above need it. From here on the kernel may give the number to
  // another process, which must not be signalled.
  pid_ = -1;
}

void Process::signal(int sig) {
  // The guard matters: kill with pid -1 would signal every process this user may signal, and 0 the
  // whole process group.
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // An ended child is seen before the deadline is looked at, so a zero time-out still checks once.
  // If the child was reaped earlier, its saved status comes back at once.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::stop() {
  if (pid_ <= 0) return;
  signal(SIGTERM);
  // -1 can't be an exit status, so it clearly means that the child ignored SIGTERM for 5 s.
  if (wait(std::chrono::seconds(5)) == -1) {
    signal(SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

namespace {

// A port found free may be taken by another test's server before ours binds it; the port then
// answers, but not with our server. So only our own process's `ready` line (after what the log
// held before) counts, and a first start that ended on a taken port is tried again on another.
Process start_own_server(std::vector<std::string> argv, int& port, const fs::path& log, const std::string& ready,
                         bool may_move_port, const std::string& name) {
  auto port_arg = std::find(argv.begin(), argv.end(), "--port");
  // The increment inside the test moves from the flag to its value, which each attempt then
  // overwrites with the current port.
  if (port_arg == argv.end() || ++port_arg == argv.end()) throw std::logic_error(name + ": no --port argument");
  for (int attempt = 0;; ++attempt) {
    *port_arg = std::to_string(port);
    std::error_code ec;
    // On a restart the log still holds the previous ready line; searching from the old size keeps
    // it from counting.
    const auto from = fs::exists(log) ? fs::file_size(log, ec) : 0;
    Process proc(argv, {}, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(log);
      f.seekg(static_cast<std::streamoff>(from));
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      up = text.find(ready) != std::string::npos;
      // Looking at the process after the log ends the wait as soon as it has died, instead of
      // after 30 s.
      if (!up && !proc.running()) break;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up && wait_for_port(port, std::chrono::seconds(30))) return proc;
    // A process still running has not failed on a taken port, so another port wouldn't help;
    // leaving by exception stops it. Attempts count from 0, so the fifth failure is final.
    if (proc.running() || !may_move_port || attempt == 4) throw std::runtime_error(name + " did not start");
    // port refers to the server object's own member, so its port() reports the new number.
    port = free_port();
  }
}

}  // namespace

RedisServer::RedisServer(std::string password) : port_(free_port()), password_(std::move(password)) { start(true); }

void RedisServer::start(bool may_move_port) {
  // With daemonize off, redis-server stays our direct child, and the pid held by Process is the
  // server's own.
  std::vector<std::string> argv = {
      "redis-server", "--port", std::to_string(port_), "--bind",      "127.0.0.1", "--save", "", "--appendonly",
      "no",           "--dir",  dir_.path().string(),  "--daemonize", "no"};
  if (!password_.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password_);
  }
  proc_ = start_own_server(argv, port_, dir_.path() / "redis.log", "Ready to accept connections", may_move_port,
                           "redis-server");
}

void RedisServer::restart() {
  // The old server must release the port before the new one binds it. Clients already hold that
  // port, so this start may not move to another.
  proc_.stop();
  start(false);
}

namespace {
// A quote or backslash gets a backslash in front: a"b becomes a\"b.
std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

DocstoreServer::DocstoreServer() : DocstoreServer(Options{}) {}

// Members are initialised in the order the class declares them, so dir_ exists when dbpath_ is
// built from it.
DocstoreServer::DocstoreServer(Options opts)
    : opts_(std::move(opts)), dbpath_(dir_.path() / "data"), port_(opts_.port ? opts_.port : free_port()) {
  fs::create_directories(dbpath_);
  start(true);
}

void DocstoreServer::start(bool may_move_port) {
  std::vector<std::string> argv = {
      docstore_binary().string(), "--dbpath", dbpath_.string(), "--bind", "127.0.0.1", "--port", std::to_string(port_)};
  if (opts_.users.empty()) {
    argv.push_back("--no-auth");
  } else {
    auto users = dir_.path() / "users.json";
    {
      // The enclosing block closes the stream, so the file is fully written before docstore starts
      // and reads it.
      std::ofstream f(users);
      f << "[";
      for (size_t i = 0; i < opts_.users.size(); ++i) {
        if (i) f << ",";
        f << "{\"user\":\"" << json_escape(opts_.users[i].first) << "\",\"password\":\""
          << json_escape(opts_.users[i].second) << "\"}";
      }
      f << "]";
    }
    ::chmod(users.c_str(), 0600);
    argv.push_back("--users-file");
    argv.push_back(users.string());
  }
  for (auto& a : opts_.extra_args) argv.push_back(a);
  proc_ =
      start_own_server(argv, port_, dir_.path() / "docstore.log", "docstore listening on", may_move_port, "docstore");
}

std::string DocstoreServer::uri() const {
  std::string cred;
  using core::http::percent_encode;
  // Encoding keeps a ":", "@" or "/" in a name or password from being taken for a URI separator.
  if (!opts_.users.empty())
    cred = percent_encode(opts_.users[0].first) + ":" + percent_encode(opts_.users[0].second) + "@";
  return "mongodb://" + cred + "127.0.0.1:" + std::to_string(port_) + "/";
}

void DocstoreServer::kill9() {
  proc_.signal(SIGKILL);
  // Waiting reaps the child, so a following restart() finds nothing left to stop.
  proc_.wait();
}

void DocstoreServer::restart() {
  proc_.stop();
  start(false);
}

double cpu_seconds_of_stat(const std::string& stat_path) {
  std::ifstream f(stat_path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are plain.
  auto close = s.rfind(')');
  // The last ")" is used because the name may contain one too. Two characters on, past the blank,
  // field 3 begins.
  if (close == std::string::npos || close + 2 > s.size()) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)  // field 3 is the state; 14 utime, 15 stime
    if (i >= 14) ticks += std::stod(field);
  // At 100 ticks a second, 250 ticks make 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds(int pid) { return cpu_seconds_of_stat("/proc/" + std::to_string(pid) + "/stat"); }

double process_status_kib(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon keeps a key from matching a longer one. For "VmRSS:  1234 kB", stod skips the blanks
  // and stops before kB, giving 1234.
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  return 0;
}

std::map<std::string, double> thread_cpu_seconds(int pid) {
  std::map<std::string, double> out;
  // Throws when the process no longer exists. A thread that ends during the loop has an unreadable
  // stat file, which counts as 0.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    out[name] += cpu_seconds_of_stat(e.path() / "stat");
  }
  return out;
}

double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long self_max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB; the division rounds down to whole MiB.
  return u.ru_maxrss / 1024;
}

// v is taken by value, so sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Adding 0.5 rounds to the nearest index: for 10 values and p = 0.95, 0.95 * 9 + 0.5 = 9.05
  // gives index 9, the largest. min keeps a p above 1 inside the vector.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace testing_support
