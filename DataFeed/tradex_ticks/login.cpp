// The program's logger, its vendor settings and the vendor login.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "DataFeed/tradex_ticks/handler.h"
#include "core/http/http.h"
#include "core/log/log.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace tradex_ticks {

namespace {

class FeedFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const char* level = core::log::level_name(msg.level);
    std::string line = core::log::asctime(msg.time) + " - tradex_ticks - " + level + " - ";
    dest.append(line.data(), line.data() + line.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<FeedFormatter>(); }
};

std::string required(const char* name) {
  auto v = store_links::optional_setting(name);
  if (!v || v->empty()) throw store_links::SettingError(std::string("setting ") + name + " is not set");
  return *v;
}

}  // namespace

std::shared_ptr<spdlog::logger> feed_logger() {
  static std::shared_ptr<spdlog::logger> log = [] {
    // The sink's own mutex writes each record whole.
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("tradex_ticks", sink);
    l->set_formatter(std::make_unique<FeedFormatter>());
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return log;
}

Settings settings_from_env() {
  Settings s;
  s.host = required("TRADEX_HOST");
  s.user = required("TRADEX_USER_ID");
  s.appkey = required("TRADEX_APP_KEY");
  s.secretkey = required("TRADEX_SECRET_KEY");
  s.rest_port = static_cast<int>(store_links::int_setting("TRADEX_REST_PORT", kRestPort));
  s.ws_port = static_cast<int>(store_links::int_setting("TRADEX_WS_PORT", kWsPort));
  s.ca_file = store_links::setting("TRADEX_CA_FILE", "");
  s.login_timeout = std::chrono::milliseconds(store_links::int_setting("TRADEX_LOGIN_TIMEOUT_MS", 15000));
  return s;
}

namespace {
std::string mask(std::string text, const Settings& s) {
  for (const std::string* secret : {&s.appkey, &s.secretkey}) {
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3))
      text.replace(at, secret->size(), "***");
  }
  return text;
}
}  // namespace

std::string OptimizedWebSocketHandler::get_auth_token() { return tradex_ticks::get_auth_token(settings, *log); }

std::string get_auth_token(const Settings& settings, spdlog::logger& log_) {
  spdlog::logger* log = &log_;
  const std::string MainUrl = "https://" + settings.host + ":" + std::to_string(settings.rest_port) + "/TradeXApi/v1";
  try {
    core::http::Request rq;
    rq.method = "POST";
    rq.url = MainUrl + "/Login";
    rq.headers = {{"Content-Type", "application/json"}};
    core::Document body{{"user_id", settings.user},
                        {"app_key", settings.appkey},
                        {"secret_key", settings.secretkey},
                        {"source", "web"}};
    rq.body = core::py::json_dumps(core::Value(std::move(body)));
    rq.timeout = settings.login_timeout;
    rq.ca_file = settings.ca_file;
    core::http::Response rs = core::http::perform(rq);
    if (rs.status != 200) {
      log->error("Authentication failed: {}", rs.status);
      throw LoginError("Failed to authenticate");
    }
    // The body holds the token: no error text quotes it.
    nlohmann::json answer = nlohmann::json::parse(rs.body, nullptr, false);
    if (answer.is_discarded()) throw LoginError("the login answer is not JSON");
    if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_object())
      throw LoginError("the login answer has no member 'data'");
    const auto& data = answer["data"];
    if (!data.contains("token")) throw LoginError("the login answer has no member 'data'.'token'");
    if (!data["token"].is_string()) throw LoginError("the login answer's token is not text");
    std::string token = data["token"].get<std::string>();
    log->info("Authentication successful");
    return token;
  } catch (const std::exception& e) {
    log->error("Error getting auth token: {}", mask(e.what(), settings));
    throw LoginError(mask(e.what(), settings));
  }
}

}  // namespace tradex_ticks
