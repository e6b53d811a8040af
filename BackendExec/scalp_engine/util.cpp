#include "BackendExec/scalp_engine/util.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "core/log/log.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace scalp_engine::util {

bool truthy(const core::Value& v) {
  using T = core::Value::Type;
  switch (v.type()) {
    case T::Null: return false;
    case T::Bool: return v.as_bool();
    case T::Int32: return v.as_int32() != 0;
    case T::Int64: return v.as_int64() != 0;
    case T::Double: return v.as_double() != 0.0;
    case T::String: return !v.as_string().empty();
    case T::Array: return !v.as_array().empty();
    case T::Document: return !v.as_document().empty();
    default: return true;
  }
}

namespace {
bool numeric(const core::Value& v) { return v.is_number() || v.is_bool(); }
double as_num(const core::Value& v) { return v.is_bool() ? (v.as_bool() ? 1.0 : 0.0) : v.number(); }
}  // namespace

bool py_equal(const core::Value& a, const core::Value& b) {
  if (numeric(a) && numeric(b)) {
    if (a.is_integer() && b.is_integer()) return a.integer() == b.integer();
    return as_num(a) == as_num(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!py_equal(x[i], y[i])) return false;
    return true;
  }
  if (a.is_document()) {
    const auto &x = a.as_document(), &y = b.as_document();
    if (x.size() != y.size()) return false;
    for (auto& [k, v] : x) {
      const core::Value* o = y.get(k);
      if (!o || !py_equal(v, *o)) return false;
    }
    return true;
  }
  return a == b;
}

bool is_text(const core::Value& v, std::string_view s) { return v.is_string() && v.as_string() == s; }

double number_or(const core::Value& v, double fallback) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.number();
  return fallback;
}

std::string text(const core::Value& v) { return core::py::str(v); }

core::Document script_filter(const Newscalpclass& ObjNS) {
  core::Array tokens{core::Value(ObjNS.Token)};
  try {
    tokens.emplace_back(core::py::to_int(ObjNS.Token));
  } catch (const std::exception&) {
  }
  return core::Document{{"Token", core::Document{{"$in", tokens}}},
                        {"Username", ObjNS.Username},
                        {"Targetselection", ObjNS.TargetSelection},
                        {"GroupN", ObjNS.GroupN},
                        {"DeleteSignal", false}};
}

core::Document open_rows_filter(const Newscalpclass& ObjNS) {
  return core::Document{{"DeleteSignal", false},         {"Username", ObjNS.Username},
                        {"ScalpType", ObjNS.TargetSelection}, {"GroupN", ObjNS.GroupN},
                        {"Trade", "Open"},                {"Symbol", ObjNS.Sym}};
}

spdlog::logger& log() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> logger;
  std::call_once(once, [] {
    auto def = spdlog::default_logger();
    // A program that configured the process-wide log (the launcher) named its default logger.
    if (def && !def->name().empty()) {
      logger = def;
      return;
    }
    auto dir = std::filesystem::path(store_links::log_dir());
    std::filesystem::create_directories(dir);
    logger = core::log::module_logger("scalp_engine", dir / "scalp_engine.log");
  });
  return *logger;
}

void print(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace scalp_engine::util
