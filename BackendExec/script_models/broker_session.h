#pragma once
// The broker session of a user, BS_<Username> in the local Redis: literal dict text written
// outside the system with SessId, BName, User_Id, Secret_key and IPaddress. Every engine reads it
// here; each engine decides what an absent session means for it.
//
// The value holds the session token and the secret: nothing here prints or logs it, and error
// texts name the key only.
#include <optional>
#include <string>

#include "BackendExec/script_models/script_models.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace script_models {

// A session value that cannot be used (not literal dict text, not a dictionary, a field missing).
class SessionError : public RecordError {
 public:
  using RecordError::RecordError;
};

struct BrokerSessionFields {
  core::Value SessId;
  core::Value BName;
  core::Value User_Id;
  core::Value Secret_key;
  // The user's own source address when the session names one as text, else empty. Text that is
  // not an IPv4 address is handed on: the order path refuses it before anything is sent.
  std::string IPaddress;
};

// nullopt when the key does not exist; the four fields as parsed otherwise. Throws SessionError
// for a value it cannot use, core::redis::Error when Redis fails.
std::optional<BrokerSessionFields> read_broker_session(core::redis::Pool& r, const std::string& key);

// The session as the scalping and charting engines hold it: a missing key gives SessId "Error: "
// and three empty texts (the sentinel their callers test); otherwise the fields as parsed.
struct BrokerSession {
  core::Value SessId{std::string("Error: ")};
  core::Value BName{std::string()};
  core::Value User_Id{std::string()};
  core::Value Secret_key{std::string()};
  std::string IPaddress;  // as in BrokerSessionFields
  bool missing() const;   // SessId text contains "Error: "
};
// BS_<username> read as above; throws SessionError for a value it cannot use.
BrokerSession broker_session_of(core::redis::Pool& r, const std::string& username);
// The same for a user name as a record holds it (its text form names the key).
BrokerSession broker_session(core::redis::Pool& r, const core::Value& Username);
inline BrokerSession Broradisdata(core::redis::Pool& r, const Newscalpclass& ObjNS) {
  return broker_session(r, ObjNS.Username);
}
inline BrokerSession Broradisdata(core::redis::Pool& r, const OptionClass& ObjNO) {
  return broker_session(r, ObjNO.Username);
}

}  // namespace script_models
