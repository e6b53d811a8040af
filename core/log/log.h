#pragma once
// Logging set-up with the system's line formats, over spdlog. Loggers are synchronous: a line is
// formatted and written in the calling thread, so it carries that thread's name.
//
//   launcher lines: "2026-12-27 09:20:00,123 - <name> - INFO - [<thread name>] - <message>"
//   module lines:   "2026-12-27 09:20:00,123 <message>"
//
// Times are India wall time (UTC+05:30) with milliseconds after a comma. Rotating files roll
// over as file, file.1 ... file.<backups>.
#include <spdlog/logger.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace core::log {

// Names the calling thread: the kernel gets the first 15 bytes, log lines get the whole name.
void set_thread_name(std::string name);
// The calling thread's name: the one given to set_thread_name; else "MainThread" for the
// process's main thread, else the kernel's name of the thread.
const std::string& thread_name();

inline constexpr std::size_t kRotateBytes = 52428800;
inline constexpr std::size_t kRotateBackups = 5;

// The launcher logger: INFO and above, launcher lines, into a rotating file (folders created)
// and standard output. Registered under name; a second call with the same name returns the
// logger made first.
std::shared_ptr<spdlog::logger> launcher_logger(const std::string& name, const std::filesystem::path& file,
                                                std::size_t max_bytes = kRotateBytes,
                                                std::size_t backups = kRotateBackups);

// As launcher_logger, on standard error in place of standard output: the log of a library loaded
// into a process that has configured none.
std::shared_ptr<spdlog::logger> library_logger(const std::string& name, const std::filesystem::path& file,
                                               std::size_t max_bytes = kRotateBytes,
                                               std::size_t backups = kRotateBackups);

// An engine library's log under its own name: through the outputs of the process-wide log when a
// program (a launcher) has named its default logger, else library_logger's rotating file
// "<name>.log" in dir (made when missing) and standard error.
std::shared_ptr<spdlog::logger> engine_logger(const std::string& name, const std::filesystem::path& dir);

// One progress line on standard output, whole and flushed, whatever thread prints it.
void print_line(const std::string& line);

// An engine module's own file: module lines appended to file (not rotated), INFO and above.
std::shared_ptr<spdlog::logger> module_logger(const std::string& name, const std::filesystem::path& file);

// Standard output only, the message alone ("print").
std::shared_ptr<spdlog::logger> stdout_logger(const std::string& name);

// A level as the log lines name it: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("NOTSET" for off).
const char* level_name(spdlog::level::level_enum l);

// "%Y-%m-%d %H:%M:%S,mmm" in India time.
std::string asctime(std::chrono::system_clock::time_point t);

}  // namespace core::log
