#pragma once
// A throwaway certificate authority and a server certificate signed by it, so the TLS stand-ins
// and the clients that verify them can be tested without any real key.
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct Pki {
  std::filesystem::path ca_cert;      // PEM certificate of the test CA (what clients trust)
  std::filesystem::path server_cert;  // PEM server certificate, signed by the CA
  std::filesystem::path server_key;   // PEM server key (mode 0600)
};

// Writes ca.pem, server.pem and server.key into dir (created if missing); a fresh key pair on
// every call. names are the server certificate's subject alternative names ("IP:127.0.0.1",
// "DNS:localhost"). Valid from a year ago to a year ahead. Throws std::runtime_error on failure.
Pki make_test_pki(const std::filesystem::path& dir,
                  const std::vector<std::string>& names = {"IP:127.0.0.1", "DNS:localhost"});

}  // namespace testing_support
