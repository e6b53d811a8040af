#pragma once
// The browser's helpers on this host: chromedriver run as the job's own child, and the private
// profile folder the browser gets for one run.
//
// chromedriver listens on a free 127.0.0.1 port, with its log off and its output discarded (a
// command log would hold the typed password). It runs in a process group of its own, which the
// browser it starts joins, so ending that group by the driver's pid ends the browser too, even
// when the session could not be ended through the driver.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace broker_signin {

class ChromeDriver {
 public:
  // Starts the driver and waits until it answers; throws std::runtime_error when the program
  // cannot be started or never becomes ready (the child is ended first). temp_dir becomes the
  // TMPDIR of the driver and the browser, so their scratch files go with the run's private folder.
  ChromeDriver(const std::string& path, const std::string& temp_dir,
               std::chrono::milliseconds ready_limit = std::chrono::seconds(20));
  ~ChromeDriver();  // stop()
  ChromeDriver(const ChromeDriver&) = delete;
  ChromeDriver& operator=(const ChromeDriver&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int pid() const { return pid_; }
  // Ends the driver (SIGTERM) and waits a grace time for the rest of its process group, the
  // browser's processes, to end; what is left then is killed. Safe to call twice.
  void stop();

 private:
  int pid_ = -1;
  int port_ = 0;
  bool start_once(const std::string& path, const std::string& temp_dir, std::chrono::milliseconds ready_limit);
};

// A fresh folder (mode 0700) under the temp dir ($TMPDIR or /tmp), removed with its contents on
// destruction.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& prefix);
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace broker_signin
