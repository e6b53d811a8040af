// Number formats of the log lines, gzip and CSV handling, and the symbol document.
#include <gtest/gtest.h>

#include "Crons/symbol_master_sync/broker_files.h"
#include "Crons/symbol_master_sync/fyers_sync.h"
#include "peers/instrument_files/instrument_files.h"

namespace {

using namespace symbol_master_sync;

// The INT64_MIN row guards the sign handling: its magnitude does not fit in int64_t, so a
// formatter that merely negated its argument would overflow there.
TEST(SyncFormats, NumbersAsTheLinesWriteThem) {
  struct Case {
    int64_t n;
    const char* want;
  } counts[] = {{0, "0"},
                {999, "999"},
                {1000, "1,000"},
                {12345, "12,345"},
                {1234567, "1,234,567"},
                {-1234, "-1,234"},
                {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(with_commas(c.n), c.want);
  }
  struct FixedCase {
    double x;
    int decimals;
    const char* want;
  } fixed_cases[] = {{12.345678, 2, "12.35"}, {0.0, 2, "0.00"}, {12345.6, 0, "12346"},
                     {2.5, 0, "2"},           {3.5, 0, "4"},    {1234567.891, 2, "1234567.89"}};
  // 2.5 and 3.5 are exact in binary, so they are true ties, and both go to the even digit: "2" and
  // "4". Unlike with_commas, fixed() puts in no thousands separators, as 1234567.89 shows.
  for (const auto& c : fixed_cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fixed(c.x, c.decimals), c.want);
  }
  EXPECT_DOUBLE_EQ(round2(12.345678), 12.35);
  EXPECT_DOUBLE_EQ(round2(0.004), 0.0);
}

TEST(SyncFormats, GzipOfOneOrManyMembers) {
  std::string text = peers::instrument_files::upstox_csv(500);
  EXPECT_EQ(gunzip(peers::instrument_files::gzip(text)), text);
  EXPECT_EQ(gunzip(peers::instrument_files::gzip(text, 3)), text);
  std::string gz = peers::instrument_files::gzip(text);
  EXPECT_THROW(gunzip("<html>error</html>"), std::runtime_error);
  // Half a stream must be refused, not returned as a shorter text, or a download cut short would
  // pass for a complete file.
  EXPECT_THROW(gunzip(gz.substr(0, gz.size() / 2)), std::runtime_error);
  EXPECT_THROW(gunzip(gz, 100), std::runtime_error);  // unpacks past the cap
}

// The order of the two trims matters. Outer blanks go first and quotes second, so blanks inside
// the quotes survive: "\" Name \"" becomes " Name ".
TEST(SyncFormats, IciciNamesAndRefusedHeaders) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"  \"Token\"", "Token"}, {" \"ShortName\"", "ShortName"},
               {"\"\"Q\"\"", "Q"},       {"\" Name \"", " Name "},
               {"Plain", "Plain"},       {"\t\"x\" \r", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleaned_name(c.in), c.want);
  }
  core::csv::CsvFile ok{{"a", "b.c"}, {}, 0};
  EXPECT_NO_THROW(check_header(ok, "f"));
  // The length 3 is given because a string built from the bare literal would stop at the NUL and
  // become the acceptable name "a".
  for (std::string bad : {std::string("$where"), std::string("a\0b", 3)}) {
    core::csv::CsvFile f{{"a", bad}, {}, 0};
    EXPECT_THROW(check_header(f, "f"), std::runtime_error);
  }
}

TEST(SyncFormats, TheSymbolDocument) {
  // The member "nested" is there to be dropped: it is not among the members _prepare_document
  // looks up, so it must not show up in the names below.
  auto details = nlohmann::ordered_json::parse(
      R"({"fyToken":"101","exToken":7,"exchangeName":"NSE","segment":"FO","exInstType":14,"underSym":"NIFTY",)"
      R"("expiryDate":"1798439400","strikePrice":24500.5,"minLotSize":75,"tickSize":0.05,"short_name":"N",)"
      R"("symbolDesc":"d","currencyCode":"INR","nested":{"b":1,"a":[1,"x",null,true]}})");
  core::Document d = FyersSymbolMasterSync::_prepare_document("NSE:NIFTY", details, "NSE_Equity_Derivatives");
  std::vector<std::string> names;
  for (const auto& [k, v] : d) names.push_back(k);
  // The whole list is compared, so a field that is missing, added or moved fails here.
  EXPECT_EQ(names,
            (std::vector<std::string>{"symbol", "fyToken", "exToken", "exchange", "segment", "instrument", "underlying",
                                      "expiryDate", "strikePrice", "optionType", "lotSize", "tickSize", "shortName",
                                      "symbolDesc", "currency", "source", "lastUpdated"}));
  EXPECT_TRUE(d.at("optionType").is_null());  // no optType
  EXPECT_EQ(d.at("exToken").as_int64(), 7);
  EXPECT_DOUBLE_EQ(d.at("strikePrice").as_double(), 24500.5);
  EXPECT_TRUE(d.at("lastUpdated").is_datetime());
  EXPECT_EQ(d.at("source").as_string(), "NSE_Equity_Derivatives");
  EXPECT_THROW(FyersSymbolMasterSync::_prepare_document("X", nlohmann::ordered_json::array(), "s"),
               std::invalid_argument);

  // Member order kept; a repeated member keeps its first place and the last value.
  auto nested = json_value(nlohmann::ordered_json::parse(R"({"z":1,"a":2,"z":3})"));
  ASSERT_EQ(nested.as_document().size(), 2u);
  EXPECT_EQ(nested.as_document().fields()[0].first, "z");
  EXPECT_EQ(nested.as_document().at("z").as_int64(), 3);
  // This is 2^64 - 1, which is past the int64 range, so the value becomes a double instead of
  // wrapping to -1.
  EXPECT_EQ(json_value(nlohmann::ordered_json::parse("18446744073709551615")).type(), core::Value::Type::Double);
}

}  // namespace
