// The session check on the market-data websocket: the broker's two session calls, then one
// login frame on a connection the job closes itself.
#include <nlohmann/json.hpp>

#include "DataFeed/contract_fetch/fetch.h"
#include "core/py/py.h"

namespace contract_fetch {

namespace {

void print(Deps& d, const std::string& line) { d.out << line << std::endl; }

bool stat_ok(const core::Document& answer) {
  const core::Value* s = answer.get("stat");
  return s && s->is_string() && s->as_string() == "Ok";
}

// What of a server frame may be printed: its "t", "s" and "emsg" (other members may carry
// tokens); a frame that is no JSON object is told by its size alone.
std::string shown_reply(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "<" + std::to_string(text.size()) + " bytes>";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* k : {"t", "s", "emsg"})
    if (j.contains(k)) out[k] = j[k];
  return out.dump();
}

}  // namespace

int session_check(Deps& d, const core::Document& response, const std::string& user) {
  const core::Value* login_type = response.get("loginType");
  if (!login_type || login_type->is_null()) {
    const core::Value* emsg = response.get("emsg");
    print(d, emsg ? (emsg->is_string() ? emsg->as_string() : core::py::str(*emsg)) : "None");
    return 0;
  }
  const core::Value* sid = response.get("sessionID");
  if (!sid || !sid->is_string()) throw std::runtime_error("the session answer carries no session id");
  const std::string session_id = sid->as_string();

  if (!stat_ok(d.broker.invalid_sess(user, session_id))) return 0;
  if (!stat_ok(d.broker.createSession(user, session_id))) return 0;
  print(d, "Session created.");

  const std::string frame = noren_broker::login_message(user, noren_broker::login_token(session_id));
  core::ws::Options options = d.ws_options;
  options.ping_interval = std::chrono::milliseconds(0);
  core::ws::App::Callbacks cb;
  cb.on_open = [&](core::ws::App& ws) {
    print(d, "WebSocket opened. Sending init payload...");
    ws.send(frame);
    print(d, "Payload sent. Closing WebSocket.");
    ws.close();
  };
  cb.on_message = [&](core::ws::App&, const std::string& text) { print(d, "Received: " + shown_reply(text)); };
  cb.on_error = [&](core::ws::App&, const std::string& error) { print(d, "WebSocket error: " + error); };
  cb.on_close = [&](core::ws::App&, std::optional<int>, std::optional<std::string>) { print(d, "WebSocket closed."); };
  try {
    core::ws::App app(d.ws_url, cb, options);
    app.run_forever();
  } catch (const core::ws::Error& e) {
    print(d, std::string("WebSocket error: ") + e.what());
  }
  // The event loop has nothing left but the interrupt handler once the run has ended: it returns
  // at once rather than wait for an interrupt that a scheduled job never gets.
  return 0;
}

}  // namespace contract_fetch
