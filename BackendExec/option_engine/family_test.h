#pragma once
// Shared by the ladder, shifting and four-leg tests: the engine's log lines captured while a test
// runs, and the trade rows of a script read back in store order.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BackendExec/option_engine/option_engine.h"
#include "core/py/py.h"

namespace family_test {

// Adds a sink to the engine's logger while it lives.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    option_engine::logger().sinks().push_back(sink_);
  }
  ~CapturedLog() {
    auto& sinks = option_engine::logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const { return out_.str(); }
  bool has(const std::string& s) const { return out_.str().find(s) != std::string::npos; }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The field names of a document, in order (without _id).
inline std::vector<std::string> field_names(const core::Document& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d)
    if (k != "_id") out.push_back(k);
  return out;
}

// "<field>=<repr>" of the named fields, joined with blanks.
inline std::string fields(const core::Document& d, const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    const core::Value* v = d.get(n);
    s += (s.empty() ? "" : " ") + n + "=" + (v ? core::py::repr(*v) : std::string("<none>"));
  }
  return s;
}

inline std::vector<core::Document> all_rows(const core::mongo::Collection& c) {
  core::mongo::FindOptions o;
  o.sort = core::Document{{"_id", int32_t{1}}};
  return c.find({}, o);
}

}  // namespace family_test
