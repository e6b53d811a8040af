/*
 * Hooks an extra sink into a logger and gathers its formatted lines in memory for searching, until
 * the destructor unhooks it.
 */
#pragma once
// An engine log's lines while the capture lives, each "<level> <text>" ("error Intake key ...").
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace script_test {

class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& log) : log_(log), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    // Changing the sink list takes no lock, so no other thread may be logging now or at
    // destruction.
    log_.sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(log_.sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return out_.str(); }
  bool has(const std::string& s) const { return out_.str().find(s) != std::string::npos; }

 private:
  spdlog::logger& log_;
  // Must stay declared before sink_, which is built on this stream.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace script_test
