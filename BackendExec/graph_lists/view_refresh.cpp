/*
 * Replaces a view by a drop and a create, and supplies the logger that reports it. Both steps run
 * in the caller's thread and their errors pass through. The mutex guards only the making of
 * loggers, not the replacements.
 */
#include "BackendExec/graph_lists/view_refresh.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/log/log.h"

namespace view_refresh {

namespace {

class BriefFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string head = core::log::asctime(msg.time) + " - ";
    dest.append(head.data(), head.data() + head.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // spdlog clones a formatter when it hands one to several sinks; this one keeps no state, so a
  // fresh object will do.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<BriefFormatter>(); }
};

std::mutex registry_mu;

}  // namespace

std::shared_ptr<spdlog::logger> builder_logger(const std::string& name) {
  // Held over both lookup and registration: two threads could otherwise both find no logger, and
  // the second register_logger would throw on the duplicate name.
  std::lock_guard lock(registry_mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_formatter(std::make_unique<BriefFormatter>());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void create_view(const core::mongo::Database& db, spdlog::logger& log, const std::string& view_name,
                 const std::string& source_collection, const core::Array& pipeline) {
  // A steady clock keeps the duration right when the wall clock is changed during the run.
  const auto start = std::chrono::steady_clock::now();
  log.info("🔄 Dropping old {}...", view_name);
  db.collection(view_name).drop();
  log.info("🔄 Creating {}...", view_name);
  db.create_view(view_name, source_collection, pipeline);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  log.info("✅ {} created in {} seconds", view_name, text);
}

}  // namespace view_refresh
