/*
 * Finds the `.env` file by way of the loaded library's own location and copies its assignments
 * into the process environment. load_config drives the work: library_file gives the resolved path,
 * the whole file is read into memory, and parse_line turns each line into a name and a value.
 * Variables are set only after the entire text is parsed, so a read error throws before any of
 * them changes. Nothing is kept between calls except the environment itself.
 */
#include "utils/env_settings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace env_settings {
namespace {

namespace fs = std::filesystem;

// An address inside this library that no other copy of it can interpose.
void anchor() {}

// The real path of this library's file: where dladdr finds anchor, links resolved.
fs::path library_file() {
  Dl_info info{};
  // dladdr reports failure with zero and sets no errno, so this message carries no system reason,
  // unlike the one below.
  if (!dladdr(reinterpret_cast<void*>(&anchor), &info) || !info.dli_fname)
    throw std::runtime_error("env_settings: cannot locate its own library file");
  // With a null buffer realpath allocates the result with malloc, so it is copied into the path
  // and released with free.
  char* real = ::realpath(info.dli_fname, nullptr);
  if (!real)
    throw std::runtime_error(std::string("env_settings: cannot resolve its library path: ") + std::strerror(errno));
  fs::path p(real);
  std::free(real);
  return p;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // Empty or all-blank text must leave here: substr with npos as its start would throw.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Double-quoted values take the usual escapes.
std::string unescape_double(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      switch (n) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        default:
          // An unknown escape keeps its backslash, so \d stays two characters.
          out += '\\';
          out += n;
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

// One line's assignment, or false when the line assigns nothing.
bool parse_line(const std::string& raw, std::string& name, std::string& value) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return false;
  // Only "export" followed by a space is removed. With a tab instead, the name would contain that
  // tab and the check below rejects the line.
  if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
  // The first '=' splits the line, so A=b=c gives A the value b=c.
  auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  name = trim(line.substr(0, eq));
  if (name.empty() || name.find_first_of(" \t") != std::string::npos) return false;
  std::string rest = trim(line.substr(eq + 1));
  if (rest.size() >= 1 && (rest[0] == '"' || rest[0] == '\'')) {
    char q = rest[0];
    size_t close = std::string::npos;
    for (size_t i = 1; i < rest.size(); ++i) {
      // Inside double quotes a backslash hides the next character, so \" does not close the value.
      // Inside single quotes a backslash is plain text.
      if (q == '"' && rest[i] == '\\') {
        ++i;
        continue;
      }
      if (rest[i] == q) {
        close = i;
        break;
      }
    }
    if (close != std::string::npos) {
      // For 'ab' close is 3, and substr(1, 2) gives ab. Text after the closing quote is dropped.
      std::string inner = rest.substr(1, close - 1);
      value = q == '"' ? unescape_double(inner) : inner;
      return true;
    }
    // No closing quote: the text as it stands.
  }
  // An unquoted value ends at a " #" comment.
  for (size_t i = 0; i < rest.size(); ++i) {
    // The '#' needs a blank before it, so a#b stays whole while "value # trailing" becomes value.
    // The i > 0 test keeps rest[i - 1] in range.
    if (rest[i] == '#' && i > 0 && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
      rest = trim(rest.substr(0, i));
      break;
    }
  }
  value = rest;
  return true;
}

}  // namespace

void load_config() {
  // For /p/utils/libenv_settings.so the two parent steps give /p, and the file is /p/.env.
  fs::path env = library_file().parent_path().parent_path() / ".env";
  std::string text;
  {
    int fd = ::open(env.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return;  // no file: nothing to set
      throw std::runtime_error("cannot read " + env.string() + ": " + std::strerror(errno));
    }
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // A signal that arrives before any data was read is no error; the read is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may change errno, so the reason is saved first.
        int e = errno;
        ::close(fd);
        throw std::runtime_error("cannot read " + env.string() + ": " + std::strerror(e));
      }
      if (n == 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  std::istringstream buf(text);

  // Last assignment wins; then only names the environment does not hold are set.
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  std::string line, name, value;
  while (std::getline(buf, line)) {
    if (!parse_line(line, name, value)) continue;
    // order records each name once, at its first appearance, while values keeps the latest text
    // for it.
    if (!values.count(name)) order.push_back(name);
    values[name] = value;
  }
  for (const auto& n : order) {
    // Names set by an earlier call count as held too, so a value changed in the file since then
    // does not replace them.
    if (std::getenv(n.c_str()) != nullptr) continue;
    ::setenv(n.c_str(), values[n].c_str(), 0);
  }
}

}  // namespace env_settings
