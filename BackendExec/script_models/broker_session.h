#pragma once
// What every engine reads of a user's broker session and of the loop pacing, in one place.
#include <chrono>
#include <string>

#include "core/redis/redis.h"
#include "core/value/value.h"

namespace script_models {

// The user's broker session from BS_<Username>. A missing key gives SessId "Error: " and three
// empty texts; values are kept as parsed. The value holds a token and a secret: never log it.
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
// Reads BS_<username> (literal dict text, parsed as data). A value that does not parse, is no
// dictionary or lacks SessId, BName, User_Id or Secret_key throws std::runtime_error naming the
// key only, never its value.
BrokerSession read_broker_session(core::redis::Pool& r, const std::string& username);

// The pause between two passes of an engine loop: 0.2 s, or 30 s once the India clock is past
// 15:35:00 of the day (until midnight).
std::chrono::milliseconds pass_pause();

}  // namespace script_models
