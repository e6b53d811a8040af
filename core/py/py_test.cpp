/*
 * Checks the Python-compatible functions of core::py against fixed tables, so a change in one
 * printed digit, one bit of a double or one accepted spelling fails a test. Number tests feed
 * doubles written as hex constants and compare results bit by bit through same_double. Text tests
 * run a chain: a reader builds a core::Value, the writers turn it back into text, and that text is
 * read again. Tests of malformed input also inspect the exception message, because it must not
 * repeat the input. The tests share only two constants and one comparison helper, so they can run
 * in any order.
 */
#include "core/py/py.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

// Every expected value below is what Python 3.11 prints for the same input.

namespace py = core::py;

namespace {

// Infinity has no hex literal, so the tables take it and NaN from these constants.
constexpr double INF_ = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

// Same double, bit for bit (-0.0 and 0.0 apart); any NaN matches any NaN.
::testing::AssertionResult same_double(double got, double want) {
  // The NaN case has to come before the byte comparison, since NaNs can differ in sign and payload
  // bits, as the "-NaN" entry of the ToFloat table may. If only one side is NaN, control falls
  // through to memcmp, which finds different bytes and fails.
  if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
  // Compares bytes instead of using ==, because -0.0 == 0.0 is true in C++ and a lost sign would
  // go unnoticed. Nothing is allowed for rounding: a result one step away from the wanted double
  // is a failure.
  if (std::memcmp(&got, &want, sizeof got) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << py::repr_float(got) << ", want " << py::repr_float(want);
}

}  // namespace

// The table brackets the points where the notation changes: 9999999999999998.0 is still fixed
// while the next entry up, 1e+16, has an exponent, and 0.0001 is fixed while 1e-05 is not. It also
// covers the smallest subnormal (5e-324), the largest finite double, signed zeros, and values such
// as 0.30000000000000004 that need all 17 digits to be told from their neighbour 0.3.
TEST(ReprFloat, MatchesPythonRepr) {
  // Inputs are hex constants so that each row names one exact double, without relying on how a
  // decimal literal is rounded. The wanted text is then the shortest decimal that leads back to
  // those bits. A new row should keep both forms in step.
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0x1.3333333333334p-2, "0.30000000000000004"},
      {0x1.1c37937e08000p+53, "1e+16"},
      {0x1.4f8b588e368f1p-17, "1e-05"},
      {0x0.0000000000001p-1022, "5e-324"},
      {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
      {-0x0.0p+0, "-0.0"},
      {0x0.0p+0, "0.0"},
      {0x1.9000000000000p+6, "100.0"},
      {0x1.7ed0333333333p+14, "24500.05"},
      {0x1.86a0000000000p+14, "25000.0"},
      {0x1.999999999999ap-4, "0.1"},
      {0x1.c6bf526340000p+49, "1000000000000000.0"},
      {0x1.b69b4ba630f35p+56, "1.2345678901234568e+17"},
      {0x1.a36e2eb1c432dp-14, "0.0001"},
      {0x1.f75104d551d69p-14, "0.00012"},
      {0x1.f75104d551d69p-17, "1.5e-05"},
      {0x1.4000000000000p+1, "2.5"},
      {-0x1.4000000000000p+0, "-1.25"},
      {0x1.5555555555555p-2, "0.3333333333333333"},
      {0x1.0000000000000p+53, "9007199254740992.0"},
      {0x1.0000000000001p+53, "9007199254740994.0"},
      {0x1.0f0cf064dd592p+73, "1e+22"},
      {0x1.52d02c7e14af6p+76, "1e+23"},
      {0x1.1c37937e08000p+53, "1e+16"},
      {0x1.ad7f29abcaf48p-24, "1e-07"},
      {0x1.edd2f1a9fbe77p+6, "123.456"},
      {-0x1.e240ca45a1cacp+19, "-987654.321"},
      {0x0.03739a252b281p-1022, "3e-310"},
      {INF_, "inf"},
      {-INF_, "-inf"},
      {0x1.9566666666666p+6, "101.35"},
      {0x1.5666666666666p+1, "2.675"},
      {0x1.901999999999ap+6, "100.025"},
      {0x1.3333333333334p-4, "0.07500000000000001"},
      {0x1.ddd4baa009303p+999, "1e+301"},
      {0x1.c6bf52633ffffp+49, "999999999999999.9"},
      {0x1.1c37937e07fffp+53, "9999999999999998.0"},
      {-0x1.58139e19f26a6p+18, "-352334.4703336753"},
      {0x1.c190c948399fep+33, "15084917392.450191"},
      {-0x1.b92064e34c5ddp+19, "-903427.1527463753"},
      {0x1.fc581b2c9a90ap-81, "8.212742919913083e-25"},
      {-0x1.06538aa29bbfep+18, "-268622.1661748289"},
      {0x1.73317037c3643p+2, "5.799892477470681"},
      {-0x1.169d746d3042cp+19, "-570603.6383286766"},
      {0x1.20641c9033738p-17, "8.594723368917167e-06"},
      {-0x1.a41024e427481p+19, "-860289.1528507621"},
      {0x1.7c7a5b3d94579p-14, "9.071301334386506e-05"},
      {-0x1.ae8e5f9c66df2p+19, "-881778.9878420217"},
      {0x1.c8c515520d176p+98, "5.6545369419307966e+29"},
      {-0x1.0e464243e0f0cp+19, "-553522.0707859709"},
      {0x1.fad6263945818p+98, "6.274332224055893e+29"},
      {-0x1.abde7ce80f887p+19, "-876275.9033277192"},
      {0x1.7321871d52986p-91, "5.855414226403868e-28"},
      {0x1.d117c6c208ceap+19, "952510.2111858402"},
      {0x1.3ba811d4075aap+75, "4.658268061775628e+22"},
      {-0x1.663a4bbf6bb5cp+19, "-733650.3671167898"},
      {0x1.05f63f398519fp+12, "4191.390435714652"},
      {-0x1.753ff0c352f28p+19, "-764415.5238432633"},
      {0x1.4e74e7ec4776ap+71, "3.0848182410193435e+21"},
      {0x1.637958edef660p+18, "364005.38952240907"},
      {0x1.928fb662b4052p+16, "103055.71244359136"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py::repr_float(c.x), c.want);
    if (std::isfinite(c.x)) {
      // Reading the printed text back must give the same bits, which ties repr_float and to_float
      // together: too few digits from the writer or a misrounding reader both show up here. The
      // infinities in the table are left out of this step.
      EXPECT_TRUE(same_double(py::to_float(py::repr_float(c.x)), c.x)) << c.want;
    }
  }
  EXPECT_EQ(py::repr_float(NAN_), "nan");
}

// Rounding must work on the exact binary value, not on a scaled copy. The double for 2.675 lies
// just below the half, so the result is 2.67, yet 2.675 * 100 comes out as exactly 267.5 in double
// arithmetic and would lead to 2.68. 100.025 is stored slightly above its half and goes up to
// 100.03. Only true ties such as 0.125 or 25.0 with n = -1 go to the even digit, giving 0.12 and
// 20.0.
TEST(Round, DecimalPlacesLikePython) {
  // The extreme n values mark the limits: with n = 400 there is nothing to round and 1.0 comes
  // back as it is, while with n = -400 everything is rounded away and -3.0 becomes -0.0. This
  // two-argument form keeps the sign of a zero result, so -0.001 at two places must give -0.0.
  struct Case {
    double x;
    int n;
    double want;
  } cases[] = {
      {0x1.5666666666666p+1, 2, 0x1.55c28f5c28f5cp+1},           // round(2.675, 2) = 2.67
      {0x1.0000000000000p-3, 2, 0x1.eb851eb851eb8p-4},           // round(0.125, 2) = 0.12
      {0x1.8000000000000p-2, 2, 0x1.851eb851eb852p-2},           // round(0.375, 2) = 0.38
      {0x1.4000000000000p+1, 0, 0x1.0000000000000p+1},           // round(2.5, 0) = 2.0
      {0x1.c000000000000p+1, 0, 0x1.0000000000000p+2},           // round(3.5, 0) = 4.0
      {-0x1.4000000000000p+1, 0, -0x1.0000000000000p+1},         // round(-2.5, 0) = -2.0
      {0x1.0147ae147ae14p+0, 2, 0x1.0000000000000p+0},           // round(1.005, 2) = 1.0
      {0x1.901999999999ap+6, 2, 0x1.901eb851eb852p+6},           // round(100.025, 2) = 100.03
      {0x1.23d70a3d70a3dp-2, 2, 0x1.1eb851eb851ecp-2},           // round(0.285, 2) = 0.28
      {0x1.2666666666666p+0, 1, 0x1.199999999999ap+0},           // round(1.15, 1) = 1.1
      {0x1.4000000000000p+0, 1, 0x1.3333333333333p+0},           // round(1.25, 1) = 1.2
      {-0x1.4000000000000p+0, 1, -0x1.3333333333333p+0},         // round(-1.25, 1) = -1.2
      {0x1.81cd6c8b43958p+13, -2, 0x1.8060000000000p+13},        // round(12345.678, -2) = 12300.0
      {0x1.e000000000000p+3, -1, 0x1.4000000000000p+4},          // round(15.0, -1) = 20.0
      {0x1.9000000000000p+4, -1, 0x1.4000000000000p+4},          // round(25.0, -1) = 20.0
      {0x1.1800000000000p+5, -1, 0x1.4000000000000p+5},          // round(35.0, -1) = 40.0
      {-0x1.9000000000000p+4, -1, -0x1.4000000000000p+4},        // round(-25.0, -1) = -20.0
      {0x1.3880000000000p+10, -2, 0x1.2c00000000000p+10},        // round(1250.0, -2) = 1200.0
      {0x1.5180000000000p+10, -2, 0x1.5e00000000000p+10},        // round(1350.0, -2) = 1400.0
      {0x0.0000000000001p-1022, 323, 0x0.0p+0},                  // round(5e-324, 323) = 0.0
      {0x1.5f98e6bda7fbcp+1023, -307, 0x1.55c576d815726p+1023},  // round(1.2345e+308, -307) = 1.2e+308
      {0x1.fffffffffffffp+1023, -309, 0x0.0p+0},                 // round(1.7976931348623157e+308, -309) = 0.0
      {-0x1.8000000000000p+1, -400, -0x0.0p+0},                  // round(-3.0, -400) = -0.0
      {0x1.0000000000000p+0, 400, 0x1.0000000000000p+0},         // round(1.0, 400) = 1.0
      {0x1.edd2f1a9fbe77p+6, 5, 0x1.edd2f1a9fbe77p+6},           // round(123.456, 5) = 123.456
      {0x1.0000000000000p-1, 0, 0x0.0p+0},                       // round(0.5, 0) = 0.0
      {0x1.8000000000000p+0, 0, 0x1.0000000000000p+1},           // round(1.5, 0) = 2.0
      {-0x1.0624dd2f1a9fcp-10, 2, -0x0.0p+0},                    // round(-0.001, 2) = -0.0
      {0x1.8ffffffffffffp+7, 2, 0x1.9000000000000p+7},           // round(199.99999999999997, 2) = 200.0
      {0x1.957ae147ae148p+6, 1, 0x1.959999999999ap+6},           // round(101.37, 1) = 101.4
      {0x1.7ed0333333333p+14, 1, 0x1.7ed0000000000p+14},         // round(24500.05, 1) = 24500.0
      {0x1.1c37937e08001p+53, -1, 0x1.1c37937e08000p+53},        // round(1.0000000000000002e+16, -1) = 1e+16
      {0x1.aa535d3d0c000p+52, 0, 0x1.aa535d3d0c000p+52},         // round(7500000000000000.0, 0) = 7500000000000000.0
      {0x1.1666666666666p+2, 1, 0x1.1333333333333p+2},           // round(4.35, 1) = 4.3
      {0x1.1cccccccccccdp+2, 1, 0x1.2000000000000p+2},           // round(4.45, 1) = 4.5
      {0x1.2c28f5c28f5c3p+1, 2, 0x1.2cccccccccccdp+1},           // round(2.345, 2) = 2.35
      {0x1.2d70a3d70a3d7p+1, 2, 0x1.2cccccccccccdp+1},           // round(2.355, 2) = 2.35
      {0x1.70a3d70a3d70ap-5, 2, 0x1.47ae147ae147bp-5},           // round(0.045, 2) = 0.04
      {0x1.2847ae147ae14p+4, 2, 0x1.2851eb851eb85p+4},           // round(18.5175, 2) = 18.52
      {0x1.da0c49ba5e354p+0, 2, 0x1.d99999999999ap+0},           // round(1.85175, 2) = 1.85
      {0x1.8000000000000p+1, 2, 0x1.8000000000000p+1},           // round(3.0, 2) = 3.0
      {0x1.5810624dd2f1ap-8, 2, 0x1.47ae147ae147bp-7},           // round(0.0052499999999999995, 2) = 0.01
      {0x1.4000000000000p+2, -1, 0x0.0p+0},                      // round(5.0, -1) = 0.0
      {0x1.3fef9db22d0e5p+2, -1, 0x0.0p+0},                      // round(4.999, -1) = 0.0
  };
  for (const auto& c : cases)
    EXPECT_TRUE(same_double(py::round(c.x, c.n), c.want)) << py::repr_float(c.x) << ", " << c.n;
  // With a place count, inf and nan pass through unchanged. The form without one throws for both,
  // so the two overloads are not interchangeable for such input.
  EXPECT_TRUE(same_double(py::round(INF_, 2), INF_));
  EXPECT_TRUE(std::isnan(py::round(NAN_, 2)));
  // At n = -308 the nearest multiple of 1e308 is 2e308, which is above the largest double, so the
  // call must throw instead of returning inf. One place further, at -309, the same input rounds
  // down to 0.0 and the table expects no error.
  EXPECT_THROW(py::round(1.7976931348623157e308, -308), py::OverflowError);
}

// Several rows defeat the shortcut floor(x + 0.5). For 0.49999999999999994 the sum itself rounds
// to 1.0, giving 1 instead of 0. For 4503599627370497.0 the added half is a tie that moves the
// value to the next even whole number, although the input was already whole. The exact halves 0.5,
// 1.5 and 2.5 must give 0, 2 and 2.
TEST(Round, WholeNumberTiesToEven) {
  struct Case {
    double x;
    double want;
  } cases[] = {
      {0x1.0000000000000p-1, 0x0.0p+0},                // round(0.5) = 0
      {0x1.8000000000000p+0, 0x1.0000000000000p+1},    // round(1.5) = 2
      {0x1.4000000000000p+1, 0x1.0000000000000p+1},    // round(2.5) = 2
      {-0x1.0000000000000p-1, 0x0.0p+0},               // round(-0.5) = 0
      {-0x1.8000000000000p+0, -0x1.0000000000000p+1},  // round(-1.5) = -2
      {0x1.f420000000000p+10, 0x1.f400000000000p+10},  // round(2000.5) = 2000
      {0x1.f3c0000000000p+9, 0x1.f400000000000p+9},    // round(999.5) = 1000
      {0x1.7ffffffffffffp+0, 0x1.0000000000000p+0},    // round(1.4999999999999998) = 1
      {0x1.3ffffffffffffp+1, 0x1.0000000000000p+1},    // round(2.4999999999999996) = 2
      {-0x1.c000000000000p+1, -0x1.0000000000000p+2},  // round(-3.5) = -4
      {0x1.0000000000001p+52, 0x1.0000000000001p+52},  // round(4503599627370497.0) = 4503599627370497
      {0x1.fffffffffffffp-2, 0x0.0p+0},                // round(0.49999999999999994) = 0
  };
  // Python's round(x) is an int: a zero result carries no sign.
  for (const auto& c : cases) EXPECT_TRUE(same_double(py::round(c.x), c.want)) << py::repr_float(c.x);
  // Python's result here is an integer, which cannot hold inf or nan. The two cases throw
  // different types, and OverflowError does not derive from ValueError, so a handler for one does
  // not catch the other.
  EXPECT_THROW(py::round(INF_), py::OverflowError);
  EXPECT_THROW(py::round(NAN_), py::ValueError);
}

// Follows three steps: divide by the tick, round to a whole count, multiply back and round to two
// decimals. For 101.37 with 0.05 the quotient is about 2027.4, the count 2027, and the product
// 101.35000000000001, so without the last rounding the stored price would carry a stray digit. For
// 100.025 the quotient is 2000.5, a tie that goes to the even count 2000 and gives 100.0.
TEST(RoundToTick, TickGridThenTwoDecimals) {
  // The row for 0.075 shows that ties are judged on the computed quotient. On paper 0.075 / 0.05
  // is 1.5 and would go to 2, but in doubles it is 1.4999999999999998, so the count is 1 and the
  // price 0.05. The row for -0.01 needs the whole-number rounding to drop the sign: a count of
  // -0.0 would end as -0.0 and fail the bit comparison.
  struct Case {
    double price, tick, want;
  } cases[] = {
      {0x1.957ae147ae148p+6, 0x1.999999999999ap-5, 0x1.9566666666666p+6},    // 101.37, 0.05 -> 101.35
      {0x1.95851eb851eb8p+6, 0x1.999999999999ap-5, 0x1.959999999999ap+6},    // 101.38, 0.05 -> 101.4
      {0x1.9533333333333p+6, 0x1.999999999999ap-5, 0x1.9533333333333p+6},    // 101.3, 0.05 -> 101.3
      {0x1.901999999999ap+6, 0x1.999999999999ap-5, 0x1.9000000000000p+6},    // 100.025, 0.05 -> 100.0
      {0x1.8fccccccccccdp+5, 0x1.999999999999ap-5, 0x1.9000000000000p+5},    // 49.975, 0.05 -> 50.0
      {0x1.0000000000000p-3, 0x1.999999999999ap-5, 0x1.999999999999ap-4},    // 0.125, 0.05 -> 0.1
      {0x1.3333333333333p-4, 0x1.999999999999ap-5, 0x1.999999999999ap-5},    // 0.075, 0.05 -> 0.05
      {0x1.47ae147ae147bp-6, 0x1.999999999999ap-5, 0x0.0p+0},                // 0.02, 0.05 -> 0.0
      {0x1.8ffef9db22d0ep+6, 0x1.999999999999ap-5, 0x1.9000000000000p+6},    // 99.999, 0.05 -> 100.0
      {-0x1.828f5c28f5c29p+1, 0x1.999999999999ap-5, -0x1.8000000000000p+1},  // -3.02, 0.05 -> -3.0
      {0x1.d51eb851eb852p+2, 0x1.0000000000000p-2, 0x1.d000000000000p+2},    // 7.33, 0.25 -> 7.25
      {0x1.957ae147ae148p+6, 0x1.999999999999ap-4, 0x1.959999999999ap+6},    // 101.37, 0.1 -> 101.4
      {0x1.9000000000000p+6, 0x1.999999999999ap-5, 0x1.9000000000000p+6},    // 100, 0.05 -> 100.0
      {0x1.8a00000000000p+7, 0x1.999999999999ap-5, 0x1.8a00000000000p+7},    // 197.0, 0.05 -> 197.0
      {0x1.9600000000000p+7, 0x1.999999999999ap-5, 0x1.9600000000000p+7},    // 203.0, 0.05 -> 203.0
      {0x1.e666666666667p+6, 0x1.999999999999ap-5, 0x1.e666666666666p+6},    // 121.60000000000001, 0.05 -> 121.6
      {0x1.f533333333333p+6, 0x1.999999999999ap-5, 0x1.f533333333333p+6},    // 125.3, 0.05 -> 125.3
      {0x1.2ffeb851eb852p+10, 0x1.999999999999ap-5, 0x1.3000000000000p+10},  // 1215.98, 0.05 -> 1216.0
      {0x1.394147ae147aep+10, 0x1.999999999999ap-5, 0x1.3940000000000p+10},  // 1253.02, 0.05 -> 1253.0
      {0x1.5c28f5c28f5c3p-2, 0x1.999999999999ap-5, 0x1.6666666666666p-2},    // 0.34, 0.05 -> 0.35
      {0x1.70a3d70a3d70ap-2, 0x1.999999999999ap-5, 0x1.6666666666666p-2},    // 0.36, 0.05 -> 0.35
      {0x1.7ed0333333333p+14, 0x1.999999999999ap-5, 0x1.7ed0333333333p+14},  // 24500.05, 0.05 -> 24500.05
      {0x1.8f99999999999p+6, 0x1.999999999999ap-5, 0x1.8f9999999999ap+6},    // 99.89999999999999, 0.05 -> 99.9
      {0x0.0p+0, 0x1.999999999999ap-5, 0x0.0p+0},                            // 0.0, 0.05 -> 0.0
      {-0x1.47ae147ae147bp-7, 0x1.999999999999ap-5, 0x0.0p+0},               // -0.01, 0.05 -> 0.0
  };
  for (const auto& c : cases)
    EXPECT_TRUE(same_double(py::round_to_tick(c.price, c.tick), c.want))
        << py::repr_float(c.price) << " tick " << py::repr_float(c.tick);
  // Leaves the tick out to pin the default of 0.05, which callers with a single argument depend
  // on.
  EXPECT_TRUE(same_double(py::round_to_tick(101.37), 101.35));
  EXPECT_EQ(py::repr_float(py::round_to_tick(100)), "100.0");
  // A zero tick must be caught before the division, because in C++ 100.0 / 0.0 quietly gives inf.
  // The rounding step would then report OverflowError, not the error expected here.
  EXPECT_THROW(py::round_to_tick(100.0, 0.0), py::ZeroDivisionError);
  EXPECT_THROW(py::round_to_tick(NAN_), py::ValueError);
}

// Each row drives one parsed value through three writers, so reader and writers are checked
// against each other as well as against the table. The rows also fix finer points of the grammar:
// an unknown escape such as \q keeps its backslash, (5) is the number 5 while (1,) is a list of
// one, and "- 4" with a space is accepted here although to_int refuses "- 5".
TEST(Literal, ReadsWhatPythonReadsAndWritesWhatPythonWrites) {
  // input; repr of the value Python reads (tuples and sets as lists); json.dumps; sorted json.dumps
  struct Case {
    // Non-ASCII bytes are split over adjacent C++ literals because a \x escape takes in every hex
    // digit that follows: "\x80" directly followed by the letter A would be read as one longer
    // escape. Keep the splits when editing a row. The field is a plain C string, so a row cannot
    // contain a real NUL byte; the nul entry uses the escape text instead.
    const char* text;
    const char* repr;
    const char* json;
    // Expected output with sort_keys. Order is by code point, so capitals come before small
    // letters: "Loss" and "SEDate" sort before "WorkingDay", and "limit_price" before "mpp". Only
    // dict keys move; list items stay where they are.
    const char* json_sorted;
  } cases[] = {
      {"{'SessId': 'abc123', 'BName': 'BAJAJ', 'User_Id': 'U1', 'Secret_key': 's', 'IPaddress': ''}",
       "{'SessId': 'abc123', 'BName': 'BAJAJ', 'User_Id': 'U1', 'Secret_key': 's', 'IPaddress': ''}",
       "{\"SessId\": \"abc123\", \"BName\": \"BAJAJ\", \"User_Id\": \"U1\", \"Secret_key\": \"s\", \"IPaddress\": "
       "\"\"}",
       "{\"BName\": \"BAJAJ\", \"IPaddress\": \"\", \"Secret_key\": \"s\", \"SessId\": \"abc123\", \"User_Id\": "
       "\"U1\"}"},
      {"{'Trading': False}", "{'Trading': False}", "{\"Trading\": false}", "{\"Trading\": false}"},
      {"{'a': 1, 'b': 'x', 'c': None, 'd': True, 'e': [1, 2.5, 'x', [3, [4]]], 'f': {'g': -0.0}}",
       "{'a': 1, 'b': 'x', 'c': None, 'd': True, 'e': [1, 2.5, 'x', [3, [4]]], 'f': {'g': -0.0}}",
       "{\"a\": 1, \"b\": \"x\", \"c\": null, \"d\": true, \"e\": [1, 2.5, \"x\", [3, [4]]], \"f\": {\"g\": -0.0}}",
       "{\"a\": 1, \"b\": \"x\", \"c\": null, \"d\": true, \"e\": [1, 2.5, \"x\", [3, [4]]], \"f\": {\"g\": -0.0}}"},
      {"{\"qty\": \"50\", \"limit_price\": \"101.25\", \"mpp\": 5.0}",
       "{'qty': '50', 'limit_price': '101.25', 'mpp': 5.0}",
       "{\"qty\": \"50\", \"limit_price\": \"101.25\", \"mpp\": 5.0}",
       "{\"limit_price\": \"101.25\", \"mpp\": 5.0, \"qty\": \"50\"}"},
      {"{'WorkingDay': ['Monday', 'Tuesday'], 'Profit': 0, 'Loss': 2500.0, 'SEDate': '2026.12.31'}",
       "{'WorkingDay': ['Monday', 'Tuesday'], 'Profit': 0, 'Loss': 2500.0, 'SEDate': '2026.12.31'}",
       "{\"WorkingDay\": [\"Monday\", \"Tuesday\"], \"Profit\": 0, \"Loss\": 2500.0, \"SEDate\": \"2026.12.31\"}",
       "{\"Loss\": 2500.0, \"Profit\": 0, \"SEDate\": \"2026.12.31\", \"WorkingDay\": [\"Monday\", \"Tuesday\"]}"},
      {"{ 'a' : 1 , }", "{'a': 1}", "{\"a\": 1}", "{\"a\": 1}"},
      {"{\x0a"
       "  'a': 1,  # comment\x0a"
       "  'b': [\x0a"
       "    1,\x0a"
       "    2,\x0a"
       "  ]\x0a"
       "}",
       "{'a': 1, 'b': [1, 2]}", "{\"a\": 1, \"b\": [1, 2]}", "{\"a\": 1, \"b\": [1, 2]}"},
      {"{'q': 'it\\'s', 'r': \"say \\\"hi\\\"\", 's': 'tab\\there\\nline', 't': '\\x41\\u00e9\\U0001F600\\101'}",
       "{'q': \"it's\", 'r': 'say \"hi\"', 's': 'tab\\there\\nline', 't': 'A\xc3"
       "\xa9"
       "\xf0"
       "\x9f"
       "\x98"
       "\x80"
       "A'}",
       "{\"q\": \"it's\", \"r\": \"say \\\"hi\\\"\", \"s\": \"tab\\there\\nline\", \"t\": \"A\\u00e9\\ud83d\\ude00A\"}",
       "{\"q\": \"it's\", \"r\": \"say \\\"hi\\\"\", \"s\": \"tab\\there\\nline\", \"t\": "
       "\"A\\u00e9\\ud83d\\ude00A\"}"},
      {"{'u': 'caf\xc3"
       "\xa9"
       " \xe2"
       "\x82"
       "\xb9"
       " \xf0"
       "\x9f"
       "\x98"
       "\x80"
       "', 'v': '\\\\path\\\\x', 'w': 'a' 'b' \"c\"}",
       "{'u': 'caf\xc3"
       "\xa9"
       " \xe2"
       "\x82"
       "\xb9"
       " \xf0"
       "\x9f"
       "\x98"
       "\x80"
       "', 'v': '\\\\path\\\\x', 'w': 'abc'}",
       "{\"u\": \"caf\\u00e9 \\u20b9 \\ud83d\\ude00\", \"v\": \"\\\\path\\\\x\", \"w\": \"abc\"}",
       "{\"u\": \"caf\\u00e9 \\u20b9 \\ud83d\\ude00\", \"v\": \"\\\\path\\\\x\", \"w\": \"abc\"}"},
      {"{'raw': r'C:\\new\\x', 'bytes': b'abc', 'ub': u'text', 'rb': rb'\\d+'}",
       "{'raw': 'C:\\\\new\\\\x', 'bytes': 'abc', 'ub': 'text', 'rb': '\\\\d+'}",
       "{\"raw\": \"C:\\\\new\\\\x\", \"bytes\": \"abc\", \"ub\": \"text\", \"rb\": \"\\\\d+\"}",
       "{\"bytes\": \"abc\", \"raw\": \"C:\\\\new\\\\x\", \"rb\": \"\\\\d+\", \"ub\": \"text\"}"},
      {"{'keep': '\\q\\d', 'nul': '\\0', 'bell': '\\a\\b\\f\\v', 'del': '\\x7f', 'nbsp': '\\xa0', 'zw': '\\u200b', "
       "'ls': '\\u2028'}",
       "{'keep': '\\\\q\\\\d', 'nul': '\\x00', 'bell': '\\x07\\x08\\x0c\\x0b', 'del': '\\x7f', 'nbsp': '\\xa0', 'zw': "
       "'\\u200b', 'ls': '\\u2028'}",
       "{\"keep\": \"\\\\q\\\\d\", \"nul\": \"\\u0000\", \"bell\": \"\\u0007\\b\\f\\u000b\", \"del\": \"\\u007f\", "
       "\"nbsp\": \"\\u00a0\", \"zw\": \"\\u200b\", \"ls\": \"\\u2028\"}",
       "{\"bell\": \"\\u0007\\b\\f\\u000b\", \"del\": \"\\u007f\", \"keep\": \"\\\\q\\\\d\", \"ls\": \"\\u2028\", "
       "\"nbsp\": \"\\u00a0\", \"nul\": \"\\u0000\", \"zw\": \"\\u200b\"}"},
      {"{'both': 'a\\'b\"c', 'dq': \"it's\", 'sq': 'say \"x\"'}",
       "{'both': 'a\\'b\"c', 'dq': \"it's\", 'sq': 'say \"x\"'}",
       "{\"both\": \"a'b\\\"c\", \"dq\": \"it's\", \"sq\": \"say \\\"x\\\"\"}",
       "{\"both\": \"a'b\\\"c\", \"dq\": \"it's\", \"sq\": \"say \\\"x\\\"\"}"},
      {"{'big': 2147483648, 'edge': 2147483647, 'neg': -2147483649, 'min': -9223372036854775808, 'max': "
       "9223372036854775807}",
       "{'big': 2147483648, 'edge': 2147483647, 'neg': -2147483649, 'min': -9223372036854775808, 'max': "
       "9223372036854775807}",
       "{\"big\": 2147483648, \"edge\": 2147483647, \"neg\": -2147483649, \"min\": -9223372036854775808, \"max\": "
       "9223372036854775807}",
       "{\"big\": 2147483648, \"edge\": 2147483647, \"max\": 9223372036854775807, \"min\": -9223372036854775808, "
       "\"neg\": -2147483649}"},
      {"{'f1': 1e5, 'f2': -3.5e-2, 'f3': .5, 'f4': 1., 'f5': 1_000.5, 'i1': 1_000, 'h': 0x1F, 'o': 0o17, 'b': 0b101, "
       "'p': +7, 's': - 4, 'z': 00}",
       "{'f1': 100000.0, 'f2': -0.035, 'f3': 0.5, 'f4': 1.0, 'f5': 1000.5, 'i1': 1000, 'h': 31, 'o': 15, 'b': 5, 'p': "
       "7, 's': -4, 'z': 0}",
       "{\"f1\": 100000.0, \"f2\": -0.035, \"f3\": 0.5, \"f4\": 1.0, \"f5\": 1000.5, \"i1\": 1000, \"h\": 31, \"o\": "
       "15, \"b\": 5, \"p\": 7, \"s\": -4, \"z\": 0}",
       "{\"b\": 5, \"f1\": 100000.0, \"f2\": -0.035, \"f3\": 0.5, \"f4\": 1.0, \"f5\": 1000.5, \"h\": 31, \"i1\": "
       "1000, \"o\": 15, \"p\": 7, \"s\": -4, \"z\": 0}"},
      {"{'t': (1, 2), 'e': (), 'one': (1,), 'g': (5), 's': {1, 2}, 'n': {'x': {'y': {}}}, 'l': []}",
       "{'t': [1, 2], 'e': [], 'one': [1], 'g': 5, 's': [1, 2], 'n': {'x': {'y': {}}}, 'l': []}",
       "{\"t\": [1, 2], \"e\": [], \"one\": [1], \"g\": 5, \"s\": [1, 2], \"n\": {\"x\": {\"y\": {}}}, \"l\": []}",
       "{\"e\": [], \"g\": 5, \"l\": [], \"n\": {\"x\": {\"y\": {}}}, \"one\": [1], \"s\": [1, 2], \"t\": [1, 2]}"},
      {"{'dup': 1, 'x': 2, 'dup': 3}", "{'dup': 3, 'x': 2}", "{\"dup\": 3, \"x\": 2}", "{\"dup\": 3, \"x\": 2}"},
      {"{'f': 1e400, 'g': -1e400, 'h': 5e-324, 'i': 0.1, 'j': 24500.05, 'k': 1e16, 'l': 1.5e-05}",
       "{'f': inf, 'g': -inf, 'h': 5e-324, 'i': 0.1, 'j': 24500.05, 'k': 1e+16, 'l': 1.5e-05}",
       "{\"f\": Infinity, \"g\": -Infinity, \"h\": 5e-324, \"i\": 0.1, \"j\": 24500.05, \"k\": 1e+16, \"l\": 1.5e-05}",
       "{\"f\": Infinity, \"g\": -Infinity, \"h\": 5e-324, \"i\": 0.1, \"j\": 24500.05, \"k\": 1e+16, \"l\": 1.5e-05}"},
      {"'''triple\x0a"
       "quoted'''",
       "'triple\\nquoted'", "\"triple\\nquoted\"", "\"triple\\nquoted\""},
      {"[1, 'two', 3.0, None]", "[1, 'two', 3.0, None]", "[1, \"two\", 3.0, null]", "[1, \"two\", 3.0, null]"},
      {"-17", "-17", "-17", "-17"},
      {"  {'lead': 'spaces'}  ", "{'lead': 'spaces'}", "{\"lead\": \"spaces\"}", "{\"lead\": \"spaces\"}"},
      {"{'empty': '', 'sp': ' '}", "{'empty': '', 'sp': ' '}", "{\"empty\": \"\", \"sp\": \" \"}",
       "{\"empty\": \"\", \"sp\": \" \"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    core::Value v = py::parse_literal(c.text);
    EXPECT_EQ(py::to_literal(v), c.repr);
    EXPECT_EQ(py::json_dumps(v), c.json);
    EXPECT_EQ(py::json_dumps(v, true), c.json_sorted);
    // The writer's text reads back the same (inf has no literal form, in Python neither).
    if (std::strstr(c.repr, "inf") == nullptr) {
      // Infinity prints as the bare name inf, which the literal reader refuses, so such rows skip
      // this step. The test looks for "inf" anywhere in the expected text, so a new row with those
      // letters inside a quoted string would silently lose its round trip too.
      EXPECT_EQ(py::parse_literal(py::to_literal(v)), v);
    }
    EXPECT_EQ(py::json_loads(py::json_dumps(v)), v);
  }
}

// The integer kind does not show in printed text, so the repr tables cannot catch a wrong one; it
// has to be asked for directly. The limits are 2147483647 (0x7fffffff), the last Int32, and
// 2147483648, the first Int64. -2147483648 must still be Int32, so the size can only be judged
// with the sign applied: its digits alone exceed the positive limit.
TEST(Literal, NumberKindsFollowBsonIntegers) {
  core::Value v = py::parse_literal(
      "{'i': 5, 'big': 2147483648, 'neg': -2147483648, 'f': 5.0, 'b': True, 'n': None, 'z': -0.0, 'x': 0x7fffffff}");
  const auto& d = v.as_document();
  EXPECT_TRUE(d.at("i").is_int32());
  EXPECT_TRUE(d.at("big").is_int64());
  EXPECT_TRUE(d.at("neg").is_int32());
  EXPECT_TRUE(d.at("f").is_double());
  EXPECT_TRUE(d.at("b").is_bool());
  EXPECT_TRUE(d.at("n").is_null());
  // Checks the sign bit because comparing with -0.0 would also accept 0.0. A minus before a float
  // has to survive even when the number is zero.
  EXPECT_TRUE(std::signbit(d.at("z").as_double()));
  EXPECT_TRUE(d.at("x").is_int32());
  // The JSON reader follows the same width rule as the literal reader, and a decimal point makes a
  // double even when the value is whole.
  EXPECT_TRUE(py::json_loads("{\"a\": 2147483648}").as_document().at("a").is_int64());
  EXPECT_TRUE(py::json_loads("{\"a\": 1.0}").as_document().at("a").is_double());
}

// The repeated key must overwrite its entry in place. Removing the old entry and appending the new
// one would give {'b': 2, 'a': 3}, with the right values but different stored text.
TEST(Literal, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(py::to_literal(py::parse_literal("{'a': 1, 'b': 2, 'a': 3}")), "{'a': 3, 'b': 2}");
}

// A comma after the first value makes the whole text a tuple, which is read as a list, even when
// nothing but whitespace follows the comma.
TEST(Literal, BareTupleAtTheTop) {
  EXPECT_EQ(py::to_literal(py::parse_literal("{'a': 1}, ")), "[{'a': 1}]");
  EXPECT_EQ(py::to_literal(py::parse_literal("1, 'x'")), "[1, 'x']");
  EXPECT_THROW(py::parse_literal("1,,"), py::ParseError);
  // The explicit length of 3 keeps the NUL inside the string. Without it the string would end at
  // "1,", which is a valid tuple of one item, and nothing would be thrown. The reader must
  // therefore go by the length of the view and not treat a NUL as the end of the text.
  EXPECT_THROW(py::parse_literal(std::string("1,\0", 3)), py::ParseError);
}

// Python prints an empty set as set(), since {} is already the empty dict, so this spelling has to
// be readable. Spaces around the parentheses are allowed. An argument, or the bare name without a
// call, is refused like other names and calls.
TEST(Literal, EmptySetCallIsTheOneCallAllowed) {
  EXPECT_EQ(py::to_literal(py::parse_literal("{'a': set ( )}")), "{'a': []}");
  EXPECT_THROW(py::parse_literal("{'a': set([1])}"), py::ParseError);
  EXPECT_THROW(py::parse_literal("{'a': set}"), py::ParseError);
}

// Keys take the str() form, so 2.5 becomes '2.5' and None becomes 'None'. The conversion is one
// way: written out again, the keys are quoted text and no longer numbers. A list as a key is
// refused, as the malformed table below shows with {[1]: 2}.
TEST(Literal, NonTextKeysBecomeTheirText) {
  core::Value v = py::parse_literal("{1: 'a', None: 2, 2.5: 3, 'k': 4}");
  EXPECT_EQ(py::to_literal(v), "{'1': 'a', 'None': 2, '2.5': 3, 'k': 4}");
}

// The rows cover JSON spellings that Python does not have (true, null), names and calls,
// arithmetic, and number forms Python rejects such as 01, 1__0 and 1e. Others fail only through a
// combination: b'x' 'y' joins bytes with text, and -True puts a sign on something that is not a
// number literal.
TEST(Literal, MalformedTextFailsWithoutQuotingIt) {
  const char* cases[] = {
      "",
      "{",
      "{'a': 1",
      "{'a' 1}",
      "{'a': }",
      "{'a': 1,, 'b': 2}",
      "{'a': nan}",
      "{'a': true}",
      "{'a': null}",
      "{'_id': ObjectId('5f1b2c3d4e5f6a7b8c9d0e1f')}",
      "{'a': __import__('os')}",
      "{'a': 1 + 2}",
      "{'a': 1j}",
      "{'a': 2+3j}",
      "{'a': 'unterminated}",
      "{'a': 'line\x0a"
      "break'}",
      "{'a': 1}{'b': 2}",
      "{'a': [1, 2}",
      "{'a': 01}",
      "{'a': 1__0}",
      "{'a': 1_}",
      "{'a': 0x}",
      "{'a': --5}",
      "{'a': -True}",
      "{'a': f'x'}",
      "{'a': b'x' 'y'}",
      "{'a': '\\x4'}",
      "{'a': '\\u12'}",
      "{[1]: 2}",
      "{'a': **b}",
      "{'a': 1.2.3}",
      "{'a': 1e}",
      "{'a': 99999999999999999999}",
      "{'a': 'x', 'SessId': 'TOPSECRET-TOKEN' junk}",
      "{'a': ur'x'}",
      "{'a': 'bad \\N{BULLET}'}",
      "{'a': '\\ud800'}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      py::parse_literal(text);
      // Reached only if the reader returned normally. It records the failure without leaving the
      // loop, so the remaining rows still run. An exception of another type is not caught below
      // and ends this test as failed, which means the table also pins the exception type.
      ADD_FAILURE() << "accepted";
    } catch (const py::ParseError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("position"), std::string::npos) << msg;
      // Looks for a piece of the input, because a message quoting only the text near the fault
      // would get past the whole-text check further down. One row places this marker right before
      // the faulty word, where such quoting would be most likely to pick it up.
      EXPECT_EQ(msg.find("TOPSECRET"), std::string::npos) << msg;
      // Very short inputs are exempt: the empty string is found in any message, and a single "{"
      // may rightly appear in a description of the fault.
      if (std::strlen(text) > 3) {
        EXPECT_EQ(msg.find(text), std::string::npos) << msg;
      }
    }
  }
}

// Nesting has to be counted while descending. A recursive reader without a limit would use up the
// stack on 100000 brackets and take the whole test program down, whereas an exception is something
// callers can handle. Fifty levels, well inside the limit, must still be read.
TEST(Literal, DeepNestingIsRefusedNotACrash) {
  EXPECT_THROW(py::parse_literal(std::string(100000, '[')), py::ParseError);
  EXPECT_THROW(py::json_loads(std::string(100000, '[')), py::ParseError);
  std::string ok = std::string(50, '[') + std::string(50, ']');
  EXPECT_NO_THROW(py::parse_literal(ok));
}

TEST(Json, LoadsLikePython) {
  // input; repr of json.loads; json.dumps of it
  struct Case {
    const char* text;
    const char* repr;
    const char* dumps;
  } cases[] = {
      {"{\"a\": 1, \"b\": [true, false, null], \"c\": {\"d\": \"e\"}}",
       "{'a': 1, 'b': [True, False, None], 'c': {'d': 'e'}}",
       "{\"a\": 1, \"b\": [true, false, null], \"c\": {\"d\": \"e\"}}"},
      {" {\"x\":1.0,\"y\":-0,\"z\":1E5,\"w\":-1.5e-3} ", "{'x': 1.0, 'y': 0, 'z': 100000.0, 'w': -0.0015}",
       "{\"x\": 1.0, \"y\": 0, \"z\": 100000.0, \"w\": -0.0015}"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {"\"\\u00e9\\ud83d\\ude00\\n\\/\"",
       "'\xc3"
       "\xa9"
       "\xf0"
       "\x9f"
       "\x98"
       "\x80"
       "\\n/'",
       "\"\\u00e9\\ud83d\\ude00\\n/\""},
      {"{\"big\": 2147483648, \"neg\": -2147483648, \"n\": -2147483649, \"max\": 9223372036854775807}",
       "{'big': 2147483648, 'neg': -2147483648, 'n': -2147483649, 'max': 9223372036854775807}",
       "{\"big\": 2147483648, \"neg\": -2147483648, \"n\": -2147483649, \"max\": 9223372036854775807}"},
      {"[NaN, Infinity, -Infinity]", "[nan, inf, -inf]", "[NaN, Infinity, -Infinity]"},
      {"{\"k\": \"v\", \"k\": \"w\"}", "{'k': 'w'}", "{\"k\": \"w\"}"},
      {"{\"s\": \"caf\xc3"
       "\xa9"
       " \xe2"
       "\x82"
       "\xb9"
       "\"}",
       "{'s': 'caf\xc3"
       "\xa9"
       " \xe2"
       "\x82"
       "\xb9"
       "'}",
       "{\"s\": \"caf\\u00e9 \\u20b9\"}"},
      {"0", "0", "0"},
      {"-0.0", "-0.0", "-0.0"},
      {"1e400", "inf", "Infinity"},
      {"{\"ctl\": \"\\u0001\\u001f\\u007f\"}", "{'ctl': '\\x01\\x1f\\x7f'}", "{\"ctl\": \"\\u0001\\u001f\\u007f\"}"},
      {"[1,[2,[3,[]]]]", "[1, [2, [3, []]]]", "[1, [2, [3, []]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    core::Value v = py::json_loads(c.text);
    // Compares text, not values, which lets the row with NaN be checked at all, since NaN is
    // unequal to itself. repr is used instead of str because a text at the top level then shows
    // its quotes and escapes.
    EXPECT_EQ(py::repr(v), c.repr);
    EXPECT_EQ(py::json_dumps(v), c.dumps);
  }
}

// Several rows are valid for parse_literal but must fail here: single quotes, a trailing comma,
// "1.", ".5" and "+1". Code shared between the two readers must keep these differences. A raw tab
// inside a string is refused as well, and of the spellings of not-a-number only NaN is accepted,
// not nan.
TEST(Json, MalformedTextFailsWithoutQuotingIt) {
  const char* cases[] = {
      "",
      "{",
      "{\"a\" 1}",
      "{'a': 1}",
      "{\"a\": 1,}",
      "[1,]",
      "{\"a\": tru}",
      "01",
      "1.",
      ".5",
      "+1",
      "\"\x09"
      "\"",
      "\"\\x41\"",
      "{\"a\": 1} x",
      "\"unterminated",
      "\"\\u12\"",
      "[1 2]",
      "nan",
      "{\"SessId\": \"TOPSECRET\"",
      "{\"a\": 99999999999999999999}",
      "\"\\ud800\"",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      py::json_loads(text);
      ADD_FAILURE() << "accepted";
    } catch (const py::ParseError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("position"), std::string::npos) << msg;
      // The row with this marker breaks off before its closing brace, so the fault is found at the
      // very end, after the reader has already taken in the session value.
      EXPECT_EQ(msg.find("TOPSECRET"), std::string::npos) << msg;
      if (std::strlen(text) > 3) {
        EXPECT_EQ(msg.find(text), std::string::npos) << msg;
      }
    }
  }
}

TEST(Json, DumpsEscapesAndRefusesWhatPythonRefuses) {
  core::Value s(std::string("\x01\"\\\n\t \xc3\xa9\xf0\x9f\x98\x80\x7f\b\f\r/"));
  EXPECT_EQ(py::json_dumps(s), "\"\\u0001\\\"\\\\\\n\\t \\u00e9\\ud83d\\ude00\\u007f\\b\\f\\r/\"");
  EXPECT_EQ(py::json_dumps(core::Value(core::Document{{"b", 1.5}, {"a", core::Array{}}}), true),
            "{\"a\": [], \"b\": 1.5}");
  // Both kinds have a str() and a repr(), so json_dumps must refuse them explicitly and not fall
  // back on those texts. Callers have to convert such values before dumping.
  EXPECT_THROW(py::json_dumps(core::Value(core::ObjectId{})), py::TypeError);
  EXPECT_THROW(py::json_dumps(core::Value(core::DateTime{0})), py::TypeError);
}

// Text is bare in str() but quoted in repr(), and inside a list or dict str() uses the quoted form
// too, so [1, 2.5, 'x'] is the same in both columns. For datetimes, repr() leaves out seconds when
// they and the fraction are zero, but must print the zero once a fraction follows: 123
// milliseconds give "9, 20, 0, 123000". Hour and minute stay even at midnight.
TEST(Str, TextOfValuesAsPythonPrintsThem) {
  core::ObjectId oid = core::ObjectId::from_hex("5f1b2c3d4e5f6a7b8c9d0e1f");
  core::Value list(core::Array{core::Value(int32_t(1)), core::Value(2.5), core::Value("x")});
  core::Value doc(core::Document{{"a", int32_t(1)}, {"b", "x"}});
  struct Case {
    core::Value v;
    const char* str;
    const char* repr;
  } cases[] = {
      {core::Value(int32_t(5)), "5", "5"},
      {core::Value(int64_t(-9000000000)), "-9000000000", "-9000000000"},
      {core::Value(25000.0), "25000.0", "25000.0"},
      {core::Value(true), "True", "True"},
      {core::Value(false), "False", "False"},
      {core::Value(nullptr), "None", "None"},
      {core::Value("it's"), "it's", "\"it's\""},
      {core::Value("a\"b"), "a\"b", "'a\"b'"},
      {core::Value("a'b\"c"), "a'b\"c", "'a\\'b\"c'"},
      {list, "[1, 2.5, 'x']", "[1, 2.5, 'x']"},
      {doc, "{'a': 1, 'b': 'x'}", "{'a': 1, 'b': 'x'}"},
      {core::Value(core::Array{}), "[]", "[]"},
      {core::Value(core::Document{}), "{}", "{}"},
      {core::Value(oid), "5f1b2c3d4e5f6a7b8c9d0e1f", "ObjectId('5f1b2c3d4e5f6a7b8c9d0e1f')"},
      {core::Value(core::DateTime{1743067200000}), "2025-03-27 09:20:00", "datetime.datetime(2025, 3, 27, 9, 20)"},
      {core::Value(core::DateTime{1743067205000}), "2025-03-27 09:20:05", "datetime.datetime(2025, 3, 27, 9, 20, 5)"},
      {core::Value(core::DateTime{1743067200123}), "2025-03-27 09:20:00.123000",
       "datetime.datetime(2025, 3, 27, 9, 20, 0, 123000)"},
      {core::Value(core::DateTime{1743033600000}), "2025-03-27 00:00:00", "datetime.datetime(2025, 3, 27, 0, 0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py::str(c.v), c.str);
    EXPECT_EQ(py::repr(c.v), c.repr);
  }
}

// The byte count of 36 is needed because the text starts with a NUL; without it the string would
// be empty. It must be updated whenever the bytes change.
TEST(Str, ReprEscapesWhatPythonDoesNotPrint) {
  // repr('\x00\x1f\x7f\x80\x9f\xa0\xad\u0378\u200b\u2028\ue000\U000e0001\U0001F600 café')
  core::Value v(std::string(
      "\x00\x1f\x7f\xc2\x80\xc2\x9f\xc2\xa0\xc2\xad\xcd\xb8\xe2\x80\x8b\xe2\x80\xa8\xee\x80\x80\xf3\xa0\x80\x81"
      "\xf0\x9f\x98\x80 caf\xc3\xa9",
      36));
  EXPECT_EQ(py::repr(v),
            "'\\x00\\x1f\\x7f\\x80\\x9f\\xa0\\xad\\u0378\\u200b\\u2028\\ue000\\U000e0001\xf0\x9f\x98\x80 caf\xc3\xa9'");
}

// Leading zeros are fine here, although the literal reader refuses 01. Whitespace includes U+00A0
// and U+3000, given as UTF-8 bytes, so trimming cannot work on single bytes alone. The smallest
// value, -9223372036854775808, has a magnitude one above the largest positive value; reading the
// digits as a positive int64 and negating afterwards would overflow.
TEST(ToInt, AcceptsWhatPythonIntAccepts) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"5", 5LL},
      {" -42 ", -42LL},
      {"+7", 7LL},
      {"1_000", 1000LL},
      {"007", 7LL},
      {"0", 0LL},
      {"  0_0  ", 0LL},
      {"\x09"
       "12\x0a"
       "",
       12LL},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", 9223372036854775807LL},
      {"\xc2"
       "\xa0"
       "5\xe3"
       "\x80"
       "\x80"
       "",
       5LL},
      {"\x0b"
       "5\x0c"
       "",
       5LL},
  };
  for (const auto& c : cases) EXPECT_EQ(py::to_int(std::string_view(c.text)), c.want) << c.text;
  const char* bad[] = {
      "\x1c"
      "5",
      "",
      "  ",
      "1.0",
      "1e3",
      "_1",
      "1_",
      "1__0",
      "0x10",
      "- 5",
      "+-5",
      "abc",
      "5a",
      "1 2",
      "nan",
      "++1",
  };
  for (const char* text : bad) EXPECT_THROW(py::to_int(std::string_view(text)), py::ValueError) << text;
  // Text with valid digits but too large a value gives OverflowError, which is not a ValueError. A
  // caller that wants to handle every bad number has to catch both or their base Error.
  EXPECT_THROW(py::to_int(std::string_view("9223372036854775808")), py::OverflowError);
  EXPECT_THROW(py::to_int(std::string_view("-9223372036854775809")), py::OverflowError);
}

// The range is uneven at its ends. -2^63 is itself a valid int64, but 2^63 is one too many, and
// the largest double below it is 9223372036854774784. A check of the form x <= INT64_MAX would be
// wrong, since INT64_MAX becomes 2^63 when converted to double and the bad value would pass. Hence
// the rows right at both limits.
TEST(ToInt, FloatTruncatesTowardZero) {
  EXPECT_EQ(py::to_int(3.9), 3);
  EXPECT_EQ(py::to_int(-3.9), -3);
  EXPECT_EQ(py::to_int(-0.5), 0);
  EXPECT_EQ(py::to_int(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(py::to_int(9223372036854774784.0), 9223372036854774784LL);
  EXPECT_THROW(py::to_int(9223372036854775808.0), py::OverflowError);
  EXPECT_THROW(py::to_int(INF_), py::OverflowError);
  EXPECT_THROW(py::to_int(NAN_), py::ValueError);
}

// Values out of range are not errors here: 1e400 becomes inf and 1e-400 becomes 0.0, unlike
// to_int, which throws. Underscores count only between two digits, in the exponent as well, so
// 1_0e1_0 is 10e10, while 1_.5 and 1._5 are refused. "-0" must give a negative zero, which the
// bitwise comparison can see.
TEST(ToFloat, AcceptsWhatPythonFloatAccepts) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1.5", 0x1.8000000000000p+0},
      {"  -3.5 ", -0x1.c000000000000p+1},
      {"1e5", 0x1.86a0000000000p+16},
      {"1E+05", 0x1.86a0000000000p+16},
      {".5", 0x1.0000000000000p-1},
      {"1.", 0x1.0000000000000p+0},
      {"+0.25", 0x1.0000000000000p-2},
      {"-0", -0x0.0p+0},
      {"1_000.5", 0x1.f440000000000p+9},
      {"inf", INF_},
      {"-Infinity", -INF_},
      {"INF", INF_},
      {"nan", NAN_},
      {"-NaN", NAN_},
      {"1e400", INF_},
      {"-1e400", -INF_},
      {"1e-400", 0x0.0p+0},
      {"0.1", 0x1.999999999999ap-4},
      {"24500.05", 0x1.7ed0333333333p+14},
      {"\x0a"
       "7\x09"
       "",
       0x1.c000000000000p+2},
      {"00012", 0x1.8000000000000p+3},
      {"1_0e1_0", 0x1.74876e8000000p+36},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_double(py::to_float(c.text), c.want)) << c.text;
  const char* bad[] = {
      "5\x1f"
      "",
      "",
      ".",
      "e5",
      "1e",
      "1e+",
      "1.2.3",
      "0x10",
      "1_",
      "_1",
      "1._5",
      "1_.5",
      "inf5",
      "in",
      "1,5",
      "1 5",
      "- 1",
      "++1",
      "nan1",
      "1e5.0",
  };
  // The whole text has to be used up: "inf5", "1.2.3" and "1e5.0" begin with a readable number, so
  // a conversion that stops at the first unknown character would wrongly accept them.
  for (const char* text : bad) EXPECT_THROW(py::to_float(text), py::ValueError) << text;
}

TEST(PythonSemantics, EqualityAcrossKindsAndTruthiness) {
  using core::Value;
  auto lit = [](const char* t) { return py::parse_literal(t); };
  // Python: 5 == 5.0, True == 1, 2**53 + 1 != 2.0**53, nan != nan, '5' != 5, dicts order aside,
  // [1, 2] == [1, 2.0], None != 0, False == 0.0.
  EXPECT_TRUE(py::equals(Value(int32_t(5)), Value(5.0)));
  EXPECT_TRUE(py::equals(Value(true), Value(int64_t(1))));
  // Integer and double must be compared exactly. Converting 9007199254740993 (2^53 + 1) to double
  // rounds it to 9007199254740992.0, and the two would then look equal.
  EXPECT_FALSE(py::equals(Value(int64_t(9007199254740993LL)), Value(9007199254740992.0)));
  EXPECT_FALSE(py::equals(Value(NAN_), Value(NAN_)));
  EXPECT_FALSE(py::equals(Value("5"), Value(int32_t(5))));
  // Covers two rules at once: the order of keys does not matter, and the values are compared
  // across kinds, with 1 equal to 1.0 inside the dict as well as at the top.
  EXPECT_TRUE(py::equals(lit("{'a': 1, 'b': 2}"), lit("{'b': 2, 'a': 1.0}")));
  EXPECT_TRUE(py::equals(lit("[1, 2]"), lit("[1, 2.0]")));
  EXPECT_FALSE(py::equals(Value(nullptr), Value(int32_t(0))));
  EXPECT_TRUE(py::equals(Value(false), Value(0.0)));
  // The double here is 2^63, just outside int64. Casting it to an integer for the comparison would
  // be undefined behaviour in C++, so the range has to be checked first.
  EXPECT_FALSE(py::equals(Value(int64_t(1)), Value(9223372036854775808.0)));
  // bool(nan) True, bool([]) False, bool({}) False, bool('') False, bool(' ') True, bool(-0.0) False
  EXPECT_TRUE(py::truthy(Value(NAN_)));
  EXPECT_FALSE(py::truthy(Value(core::Array{})));
  EXPECT_FALSE(py::truthy(Value(core::Document{})));
  EXPECT_FALSE(py::truthy(Value("")));
  EXPECT_TRUE(py::truthy(Value(" ")));
  EXPECT_FALSE(py::truthy(Value(-0.0)));
  EXPECT_FALSE(py::truthy(Value(nullptr)));
  EXPECT_TRUE(py::truthy(Value(int64_t(-1))));
}
