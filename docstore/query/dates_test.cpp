/*
 * Holds the direct plain-format path to the results of the general one. The first test calls both
 * on the cross product of the shared text and format tables, the second pins which formats count
 * as plain, and the last evaluates pairs of expressions that differ only in their zone. Expected
 * dates are not written out: the general path is the reference, so an error common to both paths
 * passes unnoticed.
 */
#include "docstore/query/dates.h"

#include <gtest/gtest.h>

#include "docstore/query/expression.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// Texts read with plain formats: every one is read by parse_plain exactly where parse() reads it,
// and written back by format_plain as format() writes the instant parse() gives.
const char* kTexts[] = {
    "2025.03.27 09:20:00",
    "2025.3.7 9:2:0",
    "2024.02.29 23:59:59",
    "2023.02.29 00:00:00",
    "2000.02.29 12:00:00",
    "1900.02.29 12:00:00",
    "1969.12.31 23:59:59",
    "0000.01.01 00:00:00",
    "9999.12.31 23:59:59",
    "10000.01.01 00:00:00",
    "2025.13.01 00:00:00",
    "2025.00.10 00:00:00",
    "2025.04.31 00:00:00",
    "2025.04.00 00:00:00",
    "2025.04.30 24:00:00",
    "2025.04.30 23:60:00",
    "2025.04.30 23:59:60",
    "2025.03.27 09:20:00 ",
    " 2025.03.27 09:20:00",
    "2025.03.27  09:20:00",
    "2025.03.27 09:20",
    "2025.03.27 09:20:00x",
    "25.03.27 09:20:00",
    "2025.03.27 009:20:00",
    "2025-03-27 09:20:00",
    "2025.03.27T09:20:00",
    "",
    "2025",
    "2025.03.27",
    "2025.03.27 09:20:00.123",
    "2025.03.27 09:20:00.5",
    "-2025.03.27 09:20:00",
    "2025.03.27 09:20:00Z",
    "2025.03.27 09:20:00%",
    "100%.03.27",
    "2025-03-27",
    "2025-03-27T09:20:00.123Z",
};
// Each entry serves as input and as output format. Those that leave out the year, the date or the
// time also compare what the two paths fill in for the missing fields.
const char* kFormats[] = {"%Y.%m.%d %H:%M:%S",
                          "%Y-%m-%d",
                          "%Y.%m.%d",
                          "%Y-%m-%dT%H:%M:%S.%LZ",
                          "%Y.%m.%d %H:%M:%S.%L",
                          "%d/%m/%Y",
                          "%Y%m%d",
                          "%H:%M:%S",
                          "%Y",
                          "100%%.%m.%d",
                          "%Y.%m.%d %H:%M:%S%%",
                          ""};

TEST(PlainDates, ReadAndWrittenAsTheGeneralPath) {
  for (const char* in : kFormats) {
    // parse_plain requires a plain format; the empty entry is dropped here.
    if (!dates::plain_format(in)) continue;
    for (const char* text : kTexts) {
      SCOPED_TRACE(std::string(in) + " | " + text);
      auto general = dates::parse(text, in, 0);
      auto plain = dates::parse_plain(text, in);
      // Must be an ASSERT: the lines below dereference both optionals after testing only one.
      ASSERT_EQ(general.has_value(), plain.has_value());
      if (!general) continue;
      for (const char* out : kFormats) {
        if (dates::plain_format(out)) {
          EXPECT_EQ(dates::format_plain(out, *plain), dates::format(out, *general, 0)) << out;
        }
      }
    }
  }
}

TEST(PlainDates, OnlyNumericDirectivesArePlain) {
  for (const char* f : {"%Y.%m.%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%LZ", "abc", "%%"})
    EXPECT_TRUE(dates::plain_format(f)) << f;
  // "%Y%" and "%" end in an unfinished directive, and the empty format stands for the ISO forms in
  // parse().
  for (const char* f : {"%Y-%j", "%G-%V", "%Y %z", "%Y %Z", "%u", "%w", "%U", "%Y%", "%q", "%", ""})
    EXPECT_FALSE(dates::plain_format(f)) << f;
  // Every character is a literal, so length alone gets this refused: callers can meet a false for
  // a long format without directives.
  EXPECT_FALSE(dates::plain_format(std::string(65, 'x')));
}

// A $dateToString of a $dateFromString with plain literal formats and no zone is rewritten
// directly; the same expression with a zone of UTC goes the general way. Both give the same value
// or the same error for every kind of input.
TEST(PlainDates, RewrittenTextMatchesTheGeneralPath) {
  // The null, missing, numeric, date and array values exercise onNull and onError; the last two
  // texts suit the empty and the "%d/%m/%Y" input formats.
  const char* inputs[] = {R"({"t": "2025.03.27 09:20:00"})",
                          R"({"t": "2024.02.29 23:59:59"})",
                          R"({"t": "2023.02.29 00:00:00"})",
                          R"({"t": "1969.12.31 23:59:59"})",
                          R"({"t": "0000.01.01 00:00:00"})",
                          R"({"t": "10000.01.01 00:00:00"})",
                          R"({"t": "2025.03.27 09:20:00 "})",
                          R"({"t": "2025.3.7 9:2:0"})",
                          R"({"t": "2025.03.27 24:00:00"})",
                          R"({"t": "bad"})",
                          R"({"t": null})",
                          R"({})",
                          R"({"t": 5})",
                          R"({"t": {"$date": "2025-03-27T00:00:00Z"}})",
                          R"({"t": ["2025.03.27 09:20:00"]})",
                          R"({"t": "2025-03-27"})",
                          R"({"t": "27/03/2025"})"};
  // Spliced in after the input format and zone, hence the leading commas.
  const char* tails[] = {"", R"(, "onError": null, "onNull": null)", R"(, "onError": "$$REMOVE", "onNull": "$$REMOVE")",
                         R"(, "onError": "err", "onNull": "nul")", R"(, "onNull": "$t")"};
  // Placed before "date", hence the trailing commas. "%Y-%j" is not plain, so it covers an output
  // format that cannot be written directly.
  const char* outs[] = {R"("format": "%Y-%m-%d", )", "", R"("format": "%H:%M:%S.%L", )", R"("format": "%Y-%j", )",
                        R"("onNull": "none", "format": "%d/%m/%Y", )"};
  EvalEnv env;
  Variables vars(&env);
  const char* ins[] = {R"("format": "%Y.%m.%d %H:%M:%S")", R"("format": "")", R"("format": "%d/%m/%Y")",
                       R"("format": null)"};
  // 4 input formats, 5 outputs, 5 tails and 17 documents make 1700 pairs.
  for (const char* in : ins)
    for (const char* out : outs)
      for (const char* tail : tails)
        for (const char* doc : inputs) {
          auto expr = [&](const char* zone) {
            return std::string(R"({"$dateToString": {)") + out +
                   R"("date": {"$dateFromString": {"dateString": "$t", )" + in + zone + tail + "}}}}";
          };
          const std::string fast = expr(""), general = expr(R"(, "timezone": "UTC")");
          SCOPED_TRACE(fast + " | " + doc);
          std::optional<core::Value> a, b;
          // The expression is built inside the lambda so that an error from construction is
          // compared like one from evaluation; a stays empty if either throws.
          int ca = error_code([&] { a = Expression(V(fast)).evaluate(D(doc), vars); });
          int cb = error_code([&] { b = Expression(V(general)).evaluate(D(doc), vars); });
          EXPECT_EQ(ca, cb);
          // Guards the dereference of b below, where only a is tested.
          ASSERT_EQ(a.has_value(), b.has_value());
          if (a) {
            EXPECT_EQ(JV(*a), JV(*b));
          }
        }
}

}  // namespace
}  // namespace docstore::query
