#pragma once
// Job status rows of the scheduled jobs: one document per reported step in `CronStatusLogs` of the
// trade database, {_id, timestamp (UTC date), cron, type, status, message, data_feed, latency_ms}.
// The two optional fields are always stored, null when not given. Rows are read outside the
// system only; writing one never fails the job that reports.
#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace cron_status {

inline constexpr std::string_view kCollection = "CronStatusLogs";
// Text of the ERROR line when a row cannot be stored (followed by the error's text).
inline constexpr std::string_view kFailurePrefix = "Failed to log status to DB: ";

// The row without `_id`, fields in their stored order; timestamp is `at` in UTC (milliseconds).
core::Document make_row(core::clock::TimePoint at, std::string_view cron, std::string_view status_type,
                        std::string_view status, std::string_view message, std::optional<bool> data_feed = std::nullopt,
                        std::optional<double> latency_ms = std::nullopt);

// Writes one row into the trade database (store_links::Get_Mongo_Conn, asked on each call),
// then logs at INFO "Logged status to DB: <row>" with the assigned `_id`; any failure, getting
// the database included, is logged at ERROR as kFailurePrefix + error text and swallowed.
void log_broker_status(std::string_view cron, std::string_view status_type, std::string_view status,
                       std::string_view message, std::optional<bool> data_feed = std::nullopt,
                       std::optional<double> latency_ms = std::nullopt);

// The same with the database getter and the ERROR prefix chosen by the caller (tests, and jobs
// whose failure line reads differently).
struct Target {
  std::function<core::mongo::Database&()> database;
  std::string_view failure_prefix = kFailurePrefix;
};
void log_broker_status(const Target& target, std::string_view cron, std::string_view status_type,
                       std::string_view status, std::string_view message, std::optional<bool> data_feed = std::nullopt,
                       std::optional<double> latency_ms = std::nullopt);

// The jobs' log: INFO and above on standard error as
// "2026-12-27 09:20:00,123 - INFO - <message>" (India time; levels DEBUG, INFO, WARNING, ERROR,
// CRITICAL). Registered under name; a second call returns the logger made first.
std::shared_ptr<spdlog::logger> job_logger(const std::string& name);

}  // namespace cron_status
