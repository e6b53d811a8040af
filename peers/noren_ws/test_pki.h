#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost, so the
// TLS stand-ins and the clients that verify them can be tested without any real key.
#include <filesystem>

namespace peers::noren_ws {

struct Pki {
  std::filesystem::path ca_file;    // PEM certificate of the test CA (what clients trust)
  std::filesystem::path cert_file;  // PEM server certificate, signed by the CA
  std::filesystem::path key_file;   // PEM server key (mode 0600)
};

// Writes ca.pem, server.pem and server.key into dir (which must exist). A fresh key pair on
// every call. Throws std::runtime_error on failure.
Pki make_test_pki(const std::filesystem::path& dir);

}  // namespace peers::noren_ws
