#pragma once
// Shared by the record tests: one docstore for the test program, a fresh database per test, a
// fixed India clock, and stdout capture for the warning line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "BackendExec/script_models/script_models.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/py/py.h"
#include "core/testing/testing.h"

namespace records_test {

inline testing_support::DocstoreServer& server() {
  static auto* s = new testing_support::DocstoreServer();  // lives until the program exits
  return *s;
}

// India 2026-12-27 10:00:00 (04:30 UTC): the "today" of every test.
inline core::clock::TimePoint test_now() {
  return core::clock::from_india(core::clock::IndiaTime{2026, 12, 27, 10, 0, 0, 0, 6});
}
inline constexpr const char* kToday = "2026.12.27";

class RecordTest : public ::testing::Test {
 protected:
  RecordTest()
      : clock_(test_now()),
        client_(server().uri()),
        db_(client_.database(std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    db_.drop();
  }
  core::mongo::Collection coll(const std::string& name) const { return db_.collection(name); }
  void user_profile(const std::string& user, core::Value plan_expiry = "2027-03-31") {
    coll("UserProfile").insert_one(core::Document{{"Username", user}, {"PlanExpiry", plan_expiry}});
  }

  core::clock::ScopedTestClock clock_;
  core::mongo::Client client_;
  core::mongo::Database db_;
};

// Counts "Warning: _id column not found in sdata!" lines written while fn runs.
template <typename Fn>
int warning_lines(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  int n = 0;
  for (size_t p = 0; (p = out.find("Warning: _id column not found in sdata!\n", p)) != std::string::npos; ++p) ++n;
  return n;
}

// An ObjectId whose order is fixed by n (for trade documents whose _id order matters).
inline core::ObjectId oid(int n) {
  core::ObjectId o;
  o.bytes[0] = 0x60;
  o.bytes[10] = static_cast<uint8_t>(n >> 8);
  o.bytes[11] = static_cast<uint8_t>(n);
  return o;
}

}  // namespace records_test
