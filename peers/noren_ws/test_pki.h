#pragma once
// The shared test PKI under the names this stand-in's older callers use.
#include <filesystem>

#include "core/testing/test_pki.h"

namespace peers::noren_ws {

struct Pki {
  std::filesystem::path ca_file;    // PEM certificate of the test CA (what clients trust)
  std::filesystem::path cert_file;  // PEM server certificate, signed by the CA
  std::filesystem::path key_file;   // PEM server key (mode 0600)
};

// Writes ca.pem, server.pem and server.key into dir; see testing_support::make_test_pki.
inline Pki make_test_pki(const std::filesystem::path& dir) {
  auto p = testing_support::make_test_pki(dir, {"DNS:localhost", "IP:127.0.0.1"});
  return {p.ca_cert, p.server_cert, p.server_key};
}

}  // namespace peers::noren_ws
