#include "Crons/broker_signin/one_time_code.h"

#include <gtest/gtest.h>

namespace {

using broker_signin::InvalidSecret;
using broker_signin::OneTimeCode;

// RFC 6238's SHA-1 key "12345678901234567890" in Base32.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(OneTimeCodeTest, RfcSha1VectorsLastSixDigits) {
  struct Case {
    std::time_t at;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000LL, "353130"}};
  OneTimeCode gen(kRfcSecret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(gen.at(c.at), c.code);
  }
}

TEST(OneTimeCodeTest, SecretTextForms) {
  // "12345678901": 11 bytes, so its Base32 text carries six "=" when written in full.
  struct Case {
    const char* secret;
  } forms[] = {{"GEZDGNBVGY3TQOJQGE======"}, {"gezdgnbvgy3tqojqge"}, {"GEZDGNBVgy3tqojqGE=="}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.secret);
    OneTimeCode gen(f.secret);
    EXPECT_EQ(gen.at(59), "543561");
    EXPECT_EQ(gen.at(1111111109), "990464");
  }
  OneTimeCode rfc_lower("gezdgnbvgy3tqojqgezdgnbvgy3tqojq");
  EXPECT_EQ(rfc_lower.at(59), "287082");
}

TEST(OneTimeCodeTest, StepBoundaryUnderAnInjectedClock) {
  OneTimeCode gen("gezdgnbvgy3tqojqge");
  // 1111111110 starts a step: the second before it still gives the previous step's code.
  EXPECT_EQ(OneTimeCode::step(1111111109) + 1, OneTimeCode::step(1111111110));
  EXPECT_EQ(gen.at(1111111080), gen.at(1111111109));
  EXPECT_EQ(gen.at(1111111109), "990464");
  EXPECT_EQ(gen.at(1111111110), "818905");
  EXPECT_EQ(gen.at(1111111139), "818905");
}

TEST(OneTimeCodeTest, InvalidSecretsNameNoSecret) {
  const char* bad[] = {"", "GEZDGNB1", "GEZ=DGNB", "GEZDGNBVGY3TQOJQG", "not base32!", "========"};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    try {
      OneTimeCode gen(s);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidSecret& e) {
      if (*s) {
        EXPECT_EQ(std::string(e.what()).find(s), std::string::npos);
      }
    }
  }
}

}  // namespace
