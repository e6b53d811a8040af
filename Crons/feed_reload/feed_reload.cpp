/*
 * Reloads a PM2 process, asks PM2 for its process list and records the verdict as a cron status
 * row. run_program installs the logger and supplies the database getter, then reload_and_check_pm2
 * runs two commands in order through run_command: the reload, and the list only if the reload
 * exited with 0. Their output passes through decode before it is logged or judged, and
 * process_online turns the list into a yes or no. Errors that prevent a verdict travel as
 * exceptions up to run_program, which turns them into exit code 1.
 */
#include "Crons/feed_reload/feed_reload.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <system_error>

#include "Crons/cron_status/cron_status.h"
#include "utils/store_links.h"

// POSIX leaves this declaration to the program. Passing it to the spawn call gives the command the
// caller's environment.
extern char** environ;

namespace feed_reload {

namespace {

// Sole owner of a descriptor, with -1 meaning none. Copying is disabled because two owners would
// close the same number twice, and by then it could belong to another file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  // Close-on-exec keeps the original pipe descriptors out of the started program; the copies that
  // dup2 places on 1 and 2 do not carry the flag and stay open there.
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_end.reset(p[0]);
  write_end.reset(p[1]);
}

// Ties destroy to scope, so the actions are also released when run_command throws.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

// Reads a lead byte, takes n as the number of continuation bytes and rebuilds the code point in
// cp. For C3 A9, n is 1 and cp starts at 3; adding the low six bits 0x29 gives 0xE9, which is
// accepted. Empty input is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a character cut off at the end of the
    // text is rejected before any read past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects code points written longer than needed, such as C0 80, which decodes to 0 with n =
    // 1, as well as surrogates and values above 0x10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string decode(std::string bytes, const char* what) {
  if (!valid_utf8(bytes)) throw std::runtime_error(std::string(what) + " is not valid UTF-8");
  return bytes;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  Fd out_r, out_w, err_r, err_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  SpawnActions actions;
  // Standard input comes from /dev/null, so a command that reads it gets end of file at once and
  // does not consume the caller's input.
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.a, err_w.get(), 2);

  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the spawn call; the const_cast only
  // satisfies its C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions.a, nullptr, args.data(), environ);
  // posix_spawnp returns the error number directly, so rc is used here and not errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  // The parent must drop its write ends: while it held them, read would never report end of file
  // and the loop below would not finish.
  out_w.reset();
  err_w.reset();

  CommandResult result;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // Both pipes are watched together. Draining one to its end first could deadlock with a command
    // blocked on writing to the other, full one.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data, since only a read returning 0
      // shows that the pipe is drained.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores negative descriptors, so this retires the stream while the Fd object still
        // closes the real one.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // Follows the shell convention for signals: a command killed by SIGKILL (9) yields 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> pm2_command() {
  if (::geteuid() == 0) return {"pm2"};
  return {"sudo", "pm2"};
}

bool process_online(std::string_view jlist_output, std::string_view name) {
  // PM2 may print notice lines around the list: take the last line that reads as a JSON list.
  std::string_view text = jlist_output;
  nlohmann::json list;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    // With exceptions turned off, a line such as "[PM2] done" parses to a discarded value, which
    // is not an array, so a list found earlier survives.
    if (text[pos] == '[') {
      auto candidate = nlohmann::json::parse(text.substr(pos, eol - pos), nullptr, false);
      if (candidate.is_array()) list = std::move(candidate);
    }
    pos = eol + 1;
  }
  // list starts as JSON null and stays so when no line held an array, which covers empty output
  // too.
  if (!list.is_array()) return false;
  bool found = false;
  for (const auto& proc : list) {
    if (!proc.is_object()) continue;
    auto n = proc.find("name");
    if (n == proc.end() || !n->is_string() || *n != name) continue;
    found = true;
    auto env = proc.find("pm2_env");
    if (env == proc.end() || !env->is_object()) return false;
    auto status = env->find("status");
    // The first entry of that name that is not online settles the answer; the loop goes on only to
    // check further instances.
    if (status == env->end() || !status->is_string() || *status != "online") return false;
  }
  return found;
}

void reload_and_check_pm2(std::string_view process_name, const Deps& deps, std::ostream& out) {
  const std::string Cron(kCron);
  cron_status::Target target{deps.database, "Mongo log error: "};

  std::vector<std::string> reload = deps.pm2;
  reload.push_back("reload");
  reload.emplace_back(process_name);
  CommandResult result = run_command(reload);
  std::string stdout_text = decode(std::move(result.out), "PM2 reload output");
  std::string stderr_text = decode(std::move(result.err), "PM2 reload error output");
  spdlog::info("PM2 Reload STDOUT:\n{}", stdout_text);
  spdlog::info("PM2 Reload STDERR:\n{}", stderr_text);
  // A refused reload ends here, before the list is asked for: data_feed is left out and stored as
  // null, meaning not checked, and nothing is printed to out.
  if (result.exit_status != 0) {
    cron_status::log_broker_status(target, Cron, "websocket", "failed", "PM2 reload command failed: " + stderr_text);
    return;
  }

  std::vector<std::string> list = deps.pm2;
  list.push_back("jlist");
  CommandResult desc = run_command(list);
  std::string output = decode(std::move(desc.out), "PM2 process list");
  if (process_online(output, process_name)) {
    cron_status::log_broker_status(target, Cron, "websocket", "success", "WebSocket PM2 process is online", true);
    out << "WebSocket started successfully and is online." << std::endl;
  } else {
    cron_status::log_broker_status(target, Cron, "websocket", "failed", "PM2 process is not online or errored", false);
    out << "PM2 process is not healthy or crashed." << std::endl;
  }
}

int run_program(std::string_view process_name) {
  // PM2 output and status lines go through spdlog's default logger, so it has to be replaced
  // before the job starts.
  spdlog::set_default_logger(cron_status::job_logger("pm2_reload"));
  try {
    Deps deps;
    deps.database = []() -> core::mongo::Database& { return store_links::Get_Mongo_Conn(); };
    reload_and_check_pm2(process_name, deps, std::cout);
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "PM2 reload of " << process_name << " failed: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace feed_reload
