#include "Crons/broker_signin/one_time_code.h"

#include <liboath/oath.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace broker_signin {

namespace {

void oath_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (oath_init() != OATH_OK) throw std::runtime_error("one-time codes: cannot initialise liboath");
  });
}

// liboath decodes only upper-case, fully padded Base32: normalise first.
std::string normalised(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '=') break;
    s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  while (s.size() % 8 != 0) s.push_back('=');
  return s;
}

}  // namespace

OneTimeCode::OneTimeCode(std::string_view base32_secret) {
  oath_once();
  std::string text = normalised(base32_secret);
  for (size_t i = 0; i < base32_secret.size(); ++i) {
    // "=" only as trailing padding: the normalising cut would hide what follows it.
    if (base32_secret[i] == '=' && base32_secret.find_first_not_of('=', i) != std::string_view::npos)
      throw InvalidSecret("the one-time-code secret is not valid Base32");
  }
  char* out = nullptr;
  size_t len = 0;
  int rc = oath_base32_decode(text.data(), text.size(), &out, &len);
  if (rc != OATH_OK || out == nullptr || len == 0) {
    if (out) {
      OPENSSL_cleanse(out, len);
      std::free(out);
    }
    OPENSSL_cleanse(text.data(), text.size());
    throw InvalidSecret("the one-time-code secret is not valid Base32");
  }
  key_.assign(out, len);
  OPENSSL_cleanse(out, len);
  std::free(out);
  OPENSSL_cleanse(text.data(), text.size());
}

OneTimeCode::~OneTimeCode() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string OneTimeCode::at(std::time_t now) const {
  char code[kDigits + 1] = {0};
  int rc = oath_totp_generate(key_.data(), key_.size(), now, kStepSeconds, 0, kDigits, code);
  if (rc != OATH_OK) throw std::runtime_error(std::string("one-time codes: ") + oath_strerror(rc));
  return std::string(code, kDigits);
}

}  // namespace broker_signin
