#pragma once
// token_copier: the run-once job that asks the web panel's back end to copy the broker session
// (GET <Url>/backend/Copytokendata, the Url of the "Admin" document of LoginDetails).
//
// The Url must be http or https with a host and no user part; anything else is an error line and
// no request. The answer is printed as its status and body size, never its body (a copy answer may
// hold the token). Every failure inside the run is the "Copytoken API Error:" line; an answer
// that is not a success (a status outside 200-299) is printed like the others. Either is a
// failure the scheduler must see: run() returns false and the program exits 1.
#include <chrono>
#include <ostream>
#include <string>

#include "core/mongo/mongo.h"

namespace token_copier {

inline constexpr std::chrono::seconds kTimeout{30};

// The request URL of a base Url: trailing "/" removed, "/backend/Copytokendata" appended. Throws
// std::invalid_argument for a Url that is not http(s) with a host, or that carries a user part.
std::string request_url(const std::string& base);

// The whole run. ca_file: trusted CA certificates for an https Url (empty: the system store).
// True when the panel answered with a success status.
bool run(const core::mongo::Database& db, std::ostream& out, const std::string& ca_file = "",
         std::chrono::milliseconds timeout = kTimeout);

}  // namespace token_copier
