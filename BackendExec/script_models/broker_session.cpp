/*
 * Fetches a user's session text from Redis, parses it as a Python literal and checks its fields
 * before copying them out. An absent key is a normal result, while a present but unusable value
 * throws, so callers can tell the two apart.
 */
#include "BackendExec/script_models/broker_session.h"

#include "core/py/py.h"

namespace script_models {

std::optional<BrokerSessionFields> read_broker_session(core::redis::Pool& r, const std::string& key) {
  if (!r.exists(key)) return std::nullopt;
  // The key can expire or be deleted between exists and get, hence the second check.
  auto raw = r.get(key);
  // Errors name the key only: the value holds the session token and the secret.
  if (!raw) throw SessionError("broker session " + key + " vanished while it was read");
  core::Value v;
  try {
    v = core::py::parse_literal(*raw);
  } catch (const core::py::ParseError& e) {
    throw SessionError("broker session " + key + " is not literal dict text (" + e.what() + ")");
  }
  if (!v.is_document()) throw SessionError("broker session " + key + " is not a dictionary");
  const core::Document& d = v.as_document();
  for (const char* f : {"SessId", "BName", "User_Id", "Secret_key"})
    if (!d.contains(f)) throw SessionError("broker session " + key + " lacks " + f);
  BrokerSessionFields s;
  s.SessId = d.at("SessId");
  s.BName = d.at("BName");
  s.User_Id = d.at("User_Id");
  s.Secret_key = d.at("Secret_key");
  // The address is optional: absent or not text, it stays empty without an error.
  if (const core::Value* ip = d.get("IPaddress"); ip && ip->is_string()) s.IPaddress = ip->as_string();
  return s;
}

bool BrokerSession::missing() const {
  return SessId.is_string() && SessId.as_string().find("Error: ") != std::string::npos;
}

BrokerSession broker_session_of(core::redis::Pool& r, const std::string& username) {
  BrokerSession s;
  auto read = read_broker_session(r, "BS_" + username);
  // The untouched defaults carry the "Error: " sentinel, so missing() is true for them.
  if (!read) return s;
  s.SessId = read->SessId;
  s.BName = read->BName;
  s.User_Id = read->User_Id;
  s.Secret_key = read->Secret_key;
  s.IPaddress = read->IPaddress;
  return s;
}

BrokerSession broker_session(core::redis::Pool& r, const core::Value& Username) {
  // A name stored as the number 1234 reads key BS_1234.
  return broker_session_of(r, Username.is_string() ? Username.as_string() : core::py::str(Username));
}

}  // namespace script_models
