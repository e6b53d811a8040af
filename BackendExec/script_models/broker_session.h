#pragma once
// The user's broker session as the login jobs leave it in Redis ("BS_<Username>", literal dict
// text): one reader for every engine. The value holds the session token and the secret key: they
// go to the order router only, never into a log line or an error text.
#include <string>

#include "BackendExec/script_models/script_models.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace script_models {

// A missing key gives SessId "Error: " and three empty texts; values are kept as parsed.
struct BrokerSession {
  core::Value SessId{std::string("Error: ")};
  core::Value BName{std::string()};
  core::Value User_Id{std::string()};
  core::Value Secret_key{std::string()};
  // IPaddress as the session gives it (the user's own source address), else empty. Text that is
  // not an IPv4 address is handed on too: the order path refuses it before anything is sent.
  std::string IPaddress;
  bool missing() const;  // SessId text contains "Error: "
};

// Reads BS_<Username>. A value that is not a dictionary, or lacks one of SessId, BName, User_Id
// and Secret_key, throws std::runtime_error naming the key only.
BrokerSession broker_session(core::redis::Pool& r, const core::Value& Username);
inline BrokerSession Broradisdata(core::redis::Pool& r, const Newscalpclass& ObjNS) {
  return broker_session(r, ObjNS.Username);
}
inline BrokerSession Broradisdata(core::redis::Pool& r, const OptionClass& ObjNO) {
  return broker_session(r, ObjNO.Username);
}

}  // namespace script_models
