// The broker session reader shared by the engines.
#include "BackendExec/script_models/broker_session.h"

#include <stdexcept>

#include "core/py/py.h"

namespace script_models {

bool BrokerSession::missing() const {
  return SessId.is_string() && SessId.as_string().find("Error: ") != std::string::npos;
}

BrokerSession broker_session(core::redis::Pool& r, const core::Value& Username) {
  BrokerSession s;
  std::string key = "BS_" + core::py::str(Username);
  if (!r.exists(key)) return s;
  auto raw = r.get(key);
  // Errors name the key only: the value holds the session token and the secret.
  if (!raw) throw std::runtime_error("broker session " + key + " vanished while it was read");
  core::Value v;
  try {
    v = core::py::parse_literal(*raw);
  } catch (const core::py::ParseError&) {
    throw std::runtime_error("broker session " + key + " is not literal dict text");
  }
  if (!v.is_document()) throw std::runtime_error("broker session " + key + " is not a dictionary");
  const core::Document& d = v.as_document();
  for (const char* f : {"SessId", "BName", "User_Id", "Secret_key"})
    if (!d.contains(f)) throw std::runtime_error("broker session " + key + " lacks " + f);
  s.SessId = d.at("SessId");
  s.BName = d.at("BName");
  s.User_Id = d.at("User_Id");
  s.Secret_key = d.at("Secret_key");
  // The address is handed on as the session gives it. One that is not IPv4 text is refused by
  // the order path before anything is sent, so it blocks this user's broker requests only.
  if (const core::Value* ip = d.get("IPaddress"); ip && ip->is_string()) s.IPaddress = ip->as_string();
  return s;
}

}  // namespace script_models
