#include "Crons/broker_signin/driver_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http/http.h"

extern char** environ;

namespace broker_signin {

namespace {

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reaps the child if it has ended; true when it has.
bool reaped(int pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

bool answers(int port) {
  core::http::Request rq;
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  rq.timeout = std::chrono::seconds(2);
  try {
    auto rs = core::http::perform(rq);
    auto j = nlohmann::json::parse(rs.body, nullptr, false);
    return rs.status == 200 && j.is_object() && j.contains("value") && j["value"].is_object() &&
           j["value"].value("ready", false);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ChromeDriver::ChromeDriver(const std::string& path, const std::string& temp_dir,
                           std::chrono::milliseconds ready_limit) {
  // A port taken between our probe and the driver's bind ends the driver: try a few ports.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (start_once(path, temp_dir, ready_limit)) return;
  throw std::runtime_error("chromedriver at " + path + " did not start");
}

bool ChromeDriver::start_once(const std::string& path, const std::string& temp_dir,
                              std::chrono::milliseconds ready_limit) {
  port_ = free_loopback_port();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv = {path, "--port=" + std::to_string(port_), "--log-level=OFF"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
  env_text.push_back("TMPDIR=" + temp_dir);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start chromedriver at " + path + ": " + std::strerror(rc));
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + ready_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reaped(pid_)) {
      pid_ = -1;
      return false;
    }
    if (answers(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  throw std::runtime_error("chromedriver at " + path + " did not answer within its start time");
}

ChromeDriver::~ChromeDriver() { stop(); }

void ChromeDriver::stop() {
  if (pid_ <= 0) return;
  int pid = pid_;
  pid_ = -1;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool gone = false;
  while (!(gone = reaped(pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!gone) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The group keeps the driver's pid as its id while a browser process is left in it.
  while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(-pid, SIGKILL);
}

PrivateDir::PrivateDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make a private folder");
  path_ = buf.data();
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    // A browser process may still have been writing: once more after a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace broker_signin
