/*
 * Builds one status document per reported step, stores it in MongoDB and mirrors the outcome to
 * the process-wide spdlog logger. The short log_broker_status wraps the shared connection getter
 * in a Target and hands over to the Target overload, which calls make_row, inserts the row and
 * then logs it. That overload does its work inside one try block, so a failure ends as an ERROR
 * line. job_logger stands apart: its format applies to these lines only after a program installs
 * the returned logger as spdlog's default.
 */
#include "Crons/cron_status/cron_status.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <exception>

#include "core/log/log.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace cron_status {

namespace {

class JobFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = core::log::asctime(msg.time) + " - " + core::log::level_name(msg.level) + " - ";
    line.append(msg.payload.data(), msg.payload.size());
    // A custom formatter replaces spdlog's pattern formatter, which would have added the line
    // ending, so it has to be added here.
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  // spdlog clones formatters when it needs one per sink; this class holds no state, so a fresh
  // instance is an equal copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JobFormatter>(); }
};

}  // namespace

std::shared_ptr<spdlog::logger> job_logger(const std::string& name) {
  // spdlog throws when a second logger is registered under a taken name, hence the lookup before
  // creating one.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_logger_mt(name);
  logger->set_formatter(std::make_unique<JobFormatter>());
  logger->set_level(spdlog::level::info);
  return logger;
}

core::Document make_row(core::clock::TimePoint at, std::string_view cron, std::string_view status_type,
                        std::string_view status, std::string_view message, std::optional<bool> data_feed,
                        std::optional<double> latency_ms) {
  core::Document row;
  row.append("timestamp", core::clock::to_datetime(at));
  row.append("cron", cron);
  row.append("type", status_type);
  row.append("status", status);
  row.append("message", message);
  row.append("data_feed", data_feed ? core::Value(*data_feed) : core::Value(nullptr));
  row.append("latency_ms", latency_ms ? core::Value(*latency_ms) : core::Value(nullptr));
  return row;
}

void log_broker_status(const Target& target, std::string_view cron, std::string_view status_type,
                       std::string_view status, std::string_view message, std::optional<bool> data_feed,
                       std::optional<double> latency_ms) {
  try {
    core::Document row = make_row(core::clock::now(), cron, status_type, status, message, data_feed, latency_ms);
    core::mongo::Database& db = target.database();
    core::Value id = db.collection(std::string(kCollection)).insert_one(row);
    // The row as the writer holds it after the insert: the assigned _id comes last.
    row.append("_id", id);
    spdlog::info("Logged status to DB: {}", core::py::str(core::Value(std::move(row))));
  } catch (const std::exception& e) {
    // Prefix and error text are passed as arguments, so braces in either are printed as they are
    // and not read as format fields.
    spdlog::error("{}{}", target.failure_prefix, e.what());
  } catch (...) {
    spdlog::error("{}{}", target.failure_prefix, "unknown error");
  }
}

void log_broker_status(std::string_view cron, std::string_view status_type, std::string_view status,
                       std::string_view message, std::optional<bool> data_feed, std::optional<double> latency_ms) {
  log_broker_status(Target{[]() -> core::mongo::Database& { return store_links::Get_Mongo_Conn(); }}, cron, status_type,
                    status, message, data_feed, latency_ms);
}

}  // namespace cron_status
