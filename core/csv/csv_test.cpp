/*
 * Checks the CSV reader, the matching of rows to a header, the writer and the UTF-8 check on short
 * literal texts. The reading cases give whole records, so a wrong split shows as well as a wrong
 * cell. One case feeds the writer's output to the reader and expects the same cells.
 */
#include "core/csv/csv.h"

#include <gtest/gtest.h>

namespace {

using Records = std::vector<std::vector<std::string>>;

TEST(CsvRead, CellsFollowTheDictionaryReadersRules) {
  struct Case {
    const char* name;
    std::string text;
    Records want;
  } cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"crlf and no final newline", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"blank lines give no record", "a\n\n\r\nb\n", {{"a"}, {"b"}}},
      {"quoted comma, quote and line break", "\"x, \"\"y\"\"\nz\",2\n", {{"x, \"y\"\nz", "2"}}},
      {"a quote inside a cell is text", "ab\"c,d\n", {{"ab\"c", "d"}}},
      {"blanks before a quote keep it literal", "  \"Token\", \"Name\"\n", {{"  \"Token\"", " \"Name\""}}},
      {"text after the closing quote joins", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"empty cells", ",,\n", {{"", "", ""}}},
      {"a quoted empty cell is a record", "\"\"\n", {{""}}},
      {"byte order mark", "\xEF\xBB\xBFh\n", {{"h"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::csv::parse_records(c.text), c.want);
  }
  // The line end after the open quote belongs to the cell, so the text runs out while still inside
  // it.
  EXPECT_THROW(core::csv::parse_records("a,\"open\n"), std::runtime_error);
}

TEST(CsvRead, RowsAgainstTheHeader) {
  // The row "1" is short: its first cell is there and the other two stay without a value, which is
  // not the same as empty.
  auto f = core::csv::parse_file("a,b,c\n1\n1,2,3\n", "t");
  ASSERT_EQ(f.rows.size(), 2u);
  EXPECT_EQ(f.rows[0][0], "1");
  EXPECT_FALSE(f.rows[0][1].has_value());
  EXPECT_THROW(core::csv::parse_file("", "t"), std::runtime_error);
  // Blank lines give no record, so this text has no header either.
  EXPECT_THROW(core::csv::parse_file("\n\n", "t"), std::runtime_error);

  // The long row "1,2" is left out and counted, and the row after it is still read.
  auto skipped = core::csv::parse_file("a\n1,2\n3\n", "t");
  EXPECT_EQ(skipped.skipped, 1u);
  EXPECT_EQ(skipped.rows.size(), 1u);
  EXPECT_THROW(core::csv::parse_file("a\n1,2\n3\n", "t", core::csv::LongRows::Refuse), std::runtime_error);
}

TEST(CsvRead, ARepeatedNameKeepsItsFirstPlaceAndTheLastValue) {
  // The first row puts "3" from the third column under k; the second has only the first column,
  // and its "4" is not used.
  auto docs = core::csv::row_documents(core::csv::parse_file("k,x,k\n1,2,3\n4\n", "t"));
  ASSERT_EQ(docs.size(), 2u);
  ASSERT_EQ(docs[0].size(), 2u);
  EXPECT_EQ(docs[0].fields()[0].first, "k");
  EXPECT_EQ(docs[0].at("k").as_string(), "3");
  EXPECT_EQ(docs[0].at("x").as_string(), "2");
  EXPECT_TRUE(docs[1].at("k").is_null());  // the later column is missing from the short row
}

TEST(CsvWrite, MinimalQuotingWithCrLf) {
  EXPECT_EQ(core::csv::format_record({"a", "b c", "d,e", "say \"hi\"", "x\ny", ""}),
            "a,b c,\"d,e\",\"say \"\"hi\"\"\",\"x\ny\",\r\n");
  EXPECT_EQ(core::csv::format_record({""}), "\"\"\r\n");
  // The quotes inside force quoting, and each is doubled.
  EXPECT_EQ(core::csv::format_record({"  \"Token\""}), "\"  \"\"Token\"\"\"\r\n");
  // What the writer writes, the reader reads back.
  std::vector<std::string> cells = {"  \"Token\"", "a,b", "", "z\r\n"};
  // The cells hold a quote, a comma, nothing and a CR LF, so each needs its own rule to survive
  // the round trip.
  EXPECT_EQ(core::csv::parse_records(core::csv::format_record(cells)), Records{cells});
}

TEST(CsvText, Utf8) {
  EXPECT_TRUE(core::csv::valid_utf8("plain ₹ 😀"));
  // In order: a sequence cut short, an overlong form, a surrogate, a code point past U+10FFFF and
  // a byte that starts no sequence.
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::csv::valid_utf8(bad));
  }
}

}  // namespace
