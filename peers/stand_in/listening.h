#pragma once
// Where an HTTP(S) stand-in listens: the options each of them takes (their Options derive from
// it). Kept apart from the frame so that the stand-ins' headers need no Boost.
#include <string>

#include "core/testing/test_pki.h"

namespace peers::stand_in {

struct Listening {
  std::string address = "127.0.0.1";  // must lie in 127.0.0.0/8
  int port = 0;                       // 0: any free port
  testing_support::Pki pki;           // the server certificate
};

}  // namespace peers::stand_in
