/*
 * Checks the bulk reads against a live collection by using each script's own query as the oracle:
 * the same rows are read once in bulk and once per script, and the two answers must be equal. The
 * match and sum builders feed both sides, so a difference can only come from how the bulk read
 * gathers and sorts out rows. The fixture inserts trade rows that are close to each other in type,
 * text, day or state, and the script list asks for identities among them. Further tests cover the
 * cases a bulk read must decline, the order of identity values, the index on the identity fields
 * and the prefix range.
 */
#include "BackendExec/script_models/bulk_reads.h"

#include <gtest/gtest.h>

#include "BackendExec/script_models/records_test_fixture.h"

namespace {

using core::Array;
using core::Document;
using core::Value;

// The order matters to the index test, which expects the index name to list these fields in the
// same sequence.
const std::vector<std::string> kIdentity = {"Username", "GroupN", "Symbol"};

// Only the three arguments differ between scripts. The delete flag and the day pattern are the
// shared part, which has to be the same in every match of one bulk call.
Document match_of(const Value& user, const Value& group, const Value& symbol) {
  return Document{{"DeleteSignal", false},
                  {"Username", user},
                  {"GroupN", group},
                  {"Symbol", symbol},
                  {"ETime", Document{{"$regex", "^2026\\.12\\.27"}}}};
}

// Today's result at a price: closed rows at their exit, open ones at the price.
Document sums(const Value& price) {
  // The price may be a literal, as in a script's own pipeline, or the path of a field that holds
  // it in each row, so it is placed in the expression as it comes.
  Value exit_px(Document{
      {"$cond", Array{Value(Document{{"$eq", Array{Value("$Trade"), Value("Open")}}}), price, Value("$ExitPrice")}}});
  // Worked example: the script for asha, group 1, NIFTY at 100.45 has four rows that day. The
  // closed ones give 0.35 * 50 = 17.5 and 0.35 * 3 = 1.05, the open ones -0.25 * 25 = -6.25 and
  // 1.15 * 75 = 86.25, about 98.55 in all.
  Value pnl(Document{
      {"$multiply", Array{Value(Document{{"$subtract", Array{exit_px, Value("$EPrice")}}}), Value("$Quantity")}}});
  return Document{{"TotalPnL", Document{{"$sum", pnl}}}, {"Rows", Document{{"$sum", int32_t{1}}}}};
}

// The reference pipeline of one script: a null _id puts all matched rows in one group, and the
// price goes in as a literal.
Array own_pipeline(const Document& match, double price) {
  Document group{{"_id", Value()}};
  for (auto& [k, v] : sums(Value(price))) group.append(k, v);
  return Array{Value(Document{{"$match", match}}), Value(Document{{"$group", group}})};
}

class BulkReads : public records_test::RecordTest {
 protected:
  // The defaults put a row on the day match_of asks for and leave it undeleted, so a call that
  // names neither gives a row that counts. An open row gets exit price 0.0, which would show up as
  // a large loss if the sums took it by mistake.
  void row(Value user, Value group, Value symbol, const char* trade, double eprice, int32_t qty,
           const char* etime = "2026.12.27 09:30:00", bool deleted = false) {
    coll("Trades").insert_one(Document{{"Username", std::move(user)},
                                       {"GroupN", std::move(group)},
                                       {"Symbol", std::move(symbol)},
                                       {"DeleteSignal", deleted},
                                       {"ETime", etime},
                                       {"Trade", trade},
                                       {"EPrice", eprice},
                                       {"ExitPrice", std::string(trade) == "Open" ? 0.0 : eprice + 0.35},
                                       {"Quantity", qty}});
  }
  void rows() {
    // Mixed number types in one field, text whose bytes sort above ASCII, fractions whose sum
    // depends on its order, other days, deleted rows and rows of nobody's.
    row("asha", int32_t{1}, "NIFTY", "Close", 100.1, 50);
    // Groups 1, 1.0 and int64 1 are equal to the server, so these rows belong to one script
    // although their stored types differ.
    row("asha", 1.0, "NIFTY", "Open", 100.7, 25);
    row("asha", int64_t{1}, "NIFTY", "Open", 99.3, 75);
    row("asha", int32_t{1}, "NIFTY", "Close", 0.1, 3);
    row("asha", int32_t{2}, "NIFTY", "Open", 101.15, 50);
    row("asha", int32_t{2}, "BANKNIFTY", "Open", 201.15, 15);
    row("ravi", int32_t{1}, "NIFTY", "Open", 98.05, 50);
    // Text "1" is not the number 1, so this row must stay apart from ravi's row above.
    row("ravi", "1", "NIFTY", "Open", 97.0, 10);
    // The first byte, 0xC3, is above every ASCII letter, so this user sorts after zoe by bytes. A
    // search that used another text order could miss one of them.
    row("\xc3\xa9lan", int32_t{1}, "NIFTY", "Open", 95.5, 10);
    row("zoe", int32_t{1}, "NIFTY", "Open", 96.5, 10);
    row("asha", int32_t{1}, "NIFTY", "Close", 100.0, 50, "2026.12.26 09:30:00");
    row("asha", int32_t{1}, "NIFTY", "Open", 100.0, 50, "2026.12.27 10:30:00", true);
    row("nobody", int32_t{9}, "NIFTY", "Open", 10.0, 1);
    // A bool is not equal to the number 1 in a match, so this row goes to the script whose group
    // is true and not to asha's group 1.
    row("asha", true, "NIFTY", "Open", 50.0, 2);
  }
};

struct Script {
  Value user, group, symbol;
  double price;
};

// The identities are all different as the server compares them, since scripts that share one would
// be left unanswered. Some have a number type other than that of their rows (2.0 against int32 2),
// and the group 3 and mira scripts match no row at all.
const std::vector<Script> kScripts = {
    {"asha", int32_t{1}, "NIFTY", 100.45},
    {"asha", 2.0, "NIFTY", 101.5},
    {"asha", int64_t{2}, "BANKNIFTY", 199.05},
    {"ravi", int32_t{1}, "NIFTY", 98.35},
    {"ravi", "1", "NIFTY", 97.25},
    {"\xc3\xa9lan", int32_t{1}, "NIFTY", 95.45},
    {"zoe", int32_t{1}, "NIFTY", 96.55},
    {"asha", int32_t{3}, "NIFTY", 100.0},
    {"asha", true, "NIFTY", 51.0},
    {"mira", int32_t{1}, "SENSEX", 1.0},
};

TEST_F(BulkReads, EachScriptsGroupIsWhatItsOwnPipelineGives) {
  rows();
  auto trades = coll("Trades");
  std::vector<Document> matches;
  std::vector<double> prices;
  for (const auto& s : kScripts) {
    matches.push_back(match_of(s.user, s.group, s.symbol));
    prices.push_back(s.price);
  }
  // With ten scripts these sizes give one, four and ten commands, so results must also land at the
  // right index across chunk borders.
  for (size_t chunk : {size_t{4096}, size_t{3}, size_t{1}}) {
    SCOPED_TRACE(chunk);
    auto got = script_models::group_per_script(trades, kIdentity, matches, prices, sums, chunk);
    ASSERT_EQ(got.size(), kScripts.size());
    for (size_t i = 0; i < kScripts.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i].answered);
      auto alone = trades.aggregate(own_pipeline(matches[i], prices[i]));
      // A $group over no rows returns no document, which the bulk result must report as answered
      // but without a group.
      if (alone.empty()) {
        EXPECT_FALSE(got[i].group);
        continue;
      }
      ASSERT_TRUE(got[i].group);
      Document expected = alone.front();
      // The bulk result carries no _id, so it is taken off the reference before the two are
      // compared.
      expected.erase("_id");
      EXPECT_EQ(Value(*got[i].group), Value(expected));  // to the bit
    }
  }
}

// Many scripts: their identities are searched in runs, by one field or by several.
TEST_F(BulkReads, ManyScriptsEachGetTheirOwnGroup) {
  for (bool by_user : {false, true}) {
    SCOPED_TRACE(by_user ? "user and group differ" : "the group differs");
    coll("Trades").drop();
    std::vector<Document> matches;
    std::vector<double> prices;
    // Every i gives a different group, so no two scripts share an identity. 211 is prime, so (i *
    // 37) % 211 does not repeat for i from 0 to 210, and adding 1000 keeps these clear of the
    // plain i values: i = 3 gives 1111, i = 4 gives 1148.
    auto group_of = [](int i) {  // numbers of three types and text, in no order
      if (i % 5 == 0) return Value(std::to_string(i));
      if (i % 5 == 1) return Value(static_cast<double>(i));
      if (i % 5 == 2) return Value(int64_t{i});
      return Value(int32_t{1000 + (i * 37) % 211});
    };
    for (int i = 0; i < 211; ++i) {
      const Value user = by_user ? Value("u" + std::to_string(i % 7)) : Value("asha");
      matches.push_back(match_of(user, group_of(i), "NIFTY"));
      prices.push_back(100 + i * 0.05);
      // A script gets no, one or two rows by i % 3, so scripts without rows lie between those with
      // some. For i = 5 that is an open row of quantity 5 and a closed one of 6.
      for (int k = 0; k < i % 3; ++k) row(user, group_of(i), "NIFTY", k == 0 ? "Open" : "Close", 99.5 + i * 0.1, 5 + k);
    }
    // Group 500 lies between the two number ranges (up to 210, and from 1000), so a search has to
    // reject it rather than give it to a neighbour.
    row("asha", int32_t{500}, "NIFTY", "Open", 1.0, 1);  // nobody's
    auto trades = coll("Trades");
    auto got = script_models::group_per_script(trades, kIdentity, matches, prices, sums);
    for (size_t i = 0; i < matches.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i].answered);
      auto alone = trades.aggregate(own_pipeline(matches[i], prices[i]));
      ASSERT_EQ(got[i].group.has_value(), !alone.empty());
      if (alone.empty()) continue;
      Document expected = alone.front();
      expected.erase("_id");
      EXPECT_EQ(Value(*got[i].group), Value(expected));
    }
  }
}

TEST_F(BulkReads, FindGivesEachScriptItsOwnRowsInOrder) {
  rows();
  // Equality on an array field matches its elements, so this row has to appear in the results of
  // both asha's and ravi's group 1 scripts.
  row(Array{"asha", "ravi"}, int32_t{1}, "NIFTY", "Open", 90.0, 5);  // an array: one row of two users
  auto trades = coll("Trades");
  std::vector<Document> filters;
  for (const auto& s : kScripts) {
    Document f = match_of(s.user, s.group, s.symbol);
    // Swaps the day for the open state in every filter alike, so the shared part stays the same
    // across scripts.
    f.erase("ETime");
    f.append("Trade", "Open");
    filters.push_back(f);
  }
  for (size_t chunk : {size_t{5000}, size_t{4}}) {
    SCOPED_TRACE(chunk);
    auto got = script_models::find_per_script(trades, kIdentity, filters, chunk);
    ASSERT_EQ(got.size(), filters.size());
    for (size_t i = 0; i < filters.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i]);
      auto alone = trades.find(filters[i]);
      ASSERT_EQ(got[i]->size(), alone.size());
      for (size_t j = 0; j < alone.size(); ++j) EXPECT_EQ(Value((*got[i])[j]), Value(alone[j]));
    }
  }
}

// What a bulk read cannot place exactly is left to the script's own read.
TEST_F(BulkReads, LeavesWhatItCannotPlaceToTheScriptsOwnRead) {
  rows();
  auto trades = coll("Trades");
  // One set of scripts and, for each, whether a bulk read is expected to answer it. The prices are
  // only there to fill the call, as no figures are compared.
  struct Case {
    const char* name;
    std::vector<Document> matches;
    std::vector<double> prices;
    std::vector<bool> answered;
  };
  const Document base = match_of("asha", int32_t{1}, "NIFTY");
  // Differs from base in a shared field, not in the identity.
  Document other_day = base;
  other_day.set("ETime", Document{{"$regex", "^2026\\.12\\.26"}});
  // Each case sets an odd script beside at least one ordinary one, to show that only the odd one
  // is turned away. In the pair case 1 and 1.0 are the same identity, so both drop out while zoe
  // is still answered.
  const std::vector<Case> cases = {
      {"a null identity", {base, match_of("asha", Value(), "NIFTY")}, {1.0, 1.0}, {true, false}},
      {"an identity field missing",
       {base, Document{{"DeleteSignal", false}, {"Username", "asha"}}},
       {1.0, 1.0},
       {true, false}},
      {"a document as identity",
       {base, match_of(Document{{"$ne", "x"}}, int32_t{1}, "NIFTY")},
       {1.0, 1.0},
       {true, false}},
      // One's step can change the rows the other reads next.
      {"two scripts of one identity",
       {base, match_of("asha", 1.0, "NIFTY"), match_of("zoe", int32_t{1}, "NIFTY")},
       {1.0, 1.0, 1.0},
       {false, false, true}},
      {"another shared filter", {base, other_day}, {1.0, 1.0}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = script_models::group_per_script(trades, kIdentity, c.matches, c.prices, sums);
    ASSERT_EQ(got.size(), c.answered.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].answered, c.answered[i]) << i;
    // The find must decline exactly the same scripts as the aggregation.
    auto found = script_models::find_per_script(trades, kIdentity, c.matches);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(found[i].has_value(), c.answered[i]) << i;
  }
  // A row whose identity holds an array: the aggregation leaves every script to its own read.
  row(Array{"asha", "ravi"}, int32_t{1}, "NIFTY", "Open", 90.0, 5);
  // The array does not name zoe, yet her script goes unanswered too: one such row among those read
  // spoils the whole call.
  auto got = script_models::group_per_script(trades, kIdentity, {base, match_of("zoe", int32_t{1}, "NIFTY")},
                                             {1.0, 1.0}, sums);
  EXPECT_FALSE(got[0].answered);
  EXPECT_FALSE(got[1].answered);
  // A decimal the find cannot compare: every script of the find reads its own.
  trades.insert_one(core::from_json(R"({"Username": "asha", "GroupN": {"$numberDecimal": "1"}, "Symbol": "NIFTY",
                                        "DeleteSignal": false, "Trade": "Open"})"));
  // The decimal row has no ETime, so the day pattern would filter it out before the find ever met
  // it.
  Document open = base;
  open.erase("ETime");
  auto found = script_models::find_per_script(trades, kIdentity, {open});
  EXPECT_FALSE(found[0]);
}

TEST(IdentityOrder, NumbersByValueThenTextThenBools) {
  // The large values catch a comparison that goes through double: -9007199254740993 would round to
  // -9007199254740992.0 and seem equal to it. 9223372036854775808.0 is one above the largest
  // int64, so it cannot be converted to that type either.
  const std::vector<Value> ascending = {Value(-1e300),
                                        Value(int64_t{-9007199254740993}),
                                        Value(-9007199254740992.0),
                                        Value(int32_t{0}),
                                        Value(0.5),
                                        Value(int64_t{9007199254740993}),
                                        Value(9223372036854775808.0),
                                        Value(""),
                                        Value("Z"),
                                        Value("a"),
                                        Value("\xc3\xa9"),
                                        Value(false),
                                        Value(true)};
  // Takes every pair both ways round, and each value with itself, so the order is also checked for
  // symmetry. The result is expected to be exactly -1, 0 or 1.
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
      const int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(script_models::compare_identity_value(ascending[i], ascending[j]), want);
    }
  EXPECT_EQ(script_models::compare_identity_value(Value(int32_t{3}), Value(3.0)), 0);
  EXPECT_EQ(script_models::compare_identity_value(Value(int64_t{3}), Value(int32_t{3})), 0);
}

}  // namespace

namespace {

// Reads only the first batch of the reply, which is enough for the one or two indexes these
// collections have.
std::vector<std::string> index_names(const core::mongo::Database& db, const std::string& coll) {
  std::vector<std::string> out;
  auto reply = db.run_command(Document{{"listIndexes", coll}});
  for (const auto& ix : reply.at("cursor").as_document().at("firstBatch").as_array())
    out.push_back(ix.as_document().at("name").as_string());
  return out;
}

TEST_F(BulkReads, TheReportIndexIsAskedForOncePerCollection) {
  script_models::ReportIndex index(kIdentity);
  EXPECT_EQ(index.name(), "Username_1_GroupN_1_Symbol_1");
  index.ensure(coll("Trades"));  // the collection does not exist yet
  index.ensure(coll("Trades"));
  EXPECT_EQ(index_names(db_, "Trades"), (std::vector<std::string>{"_id_", "Username_1_GroupN_1_Symbol_1"}));
  // The same keys under another name serve as well; a name taken by other keys is a warning.
  coll("Other").create_index(Document{{"Username", 1}, {"GroupN", 1}, {"Symbol", 1}}, Document{{"name", "front"}});
  // The name ensure() would use is already taken by an index on Username alone, so the server
  // refuses the request. Neither call below may throw, and the existing index must stay as it is.
  coll("Taken").create_index(Document{{"Username", 1}}, Document{{"name", "Username_1_GroupN_1_Symbol_1"}});
  index.ensure(coll("Other"));
  index.ensure(coll("Taken"));
  index.ensure(coll("Taken"));
  EXPECT_EQ(index_names(db_, "Other"), (std::vector<std::string>{"_id_", "front"}));
  EXPECT_EQ(index_names(db_, "Taken"), (std::vector<std::string>{"_id_", "Username_1_GroupN_1_Symbol_1"}));
}

}  // namespace

namespace {

// Beside the anchored regex, the range keeps exactly the rows the regex keeps.
TEST_F(BulkReads, APrefixRangeKeepsTheRowsOfItsRegex) {
  // Near misses on both sides of the range: "2026.12.2" is a shorter text that sorts below it, and
  // "2026/12/28" sorts above because '/' follows '.'. The text ending in a non-ASCII letter must
  // still fall inside, as must the array, through its second element.
  auto c = coll("Days");
  for (const char* json :
       {R"({"t": "2026.12.28"})", R"({"t": "2026.12.28 10:00:00"})", R"({"t": "2026.12.29 09:15:00"})",
        R"({"t": "2026.12.2"})", R"({"t": "2026.12.27 23:59:59"})", R"({"t": "2026/12/28 10:00:00"})",
        R"({"t": "2026.12.28\u00e9"})", R"({"t": ["x", "2026.12.28 11:00:00"]})", R"({"t": 20261228})",
        R"({"t": null})", R"({"u": 1})", R"({"t": "ab~"})", R"({"t": "ab~c"})", R"({"t": "ac"})"})
    c.insert_one(core::from_json(json));
  // '~' is the last printable ASCII character, so this prefix tests the upper bound where no
  // printable character follows: "ab~c" is kept and "ac" is not.
  for (std::string prefix : {"2026.12.28", "ab~"}) {
    SCOPED_TRACE(prefix);
    // The dots are escaped for the pattern only; the range takes the prefix as plain text.
    Document regex{{"$regex", "^" + (prefix == "ab~" ? prefix : std::string("2026\\.12\\.28"))}};
    Document ranged = regex;
    for (auto& [op, bound] : script_models::text_prefix_range(prefix)) ranged.append(op, bound);
    // Three entries are the regex and two bounds, which shows that the range was not empty and the
    // comparison below really tests it.
    EXPECT_EQ(ranged.size(), 3u);
    const auto want = c.find(Document{{"t", regex}}), got = c.find(Document{{"t", ranged}});
    // Guards against two empty results passing as equal.
    EXPECT_GE(want.size(), 2u);
    EXPECT_EQ(Value(Array(got.begin(), got.end())), Value(Array(want.begin(), want.end())));
  }
  EXPECT_TRUE(script_models::text_prefix_range("caf\xc3\xa9").empty());
  EXPECT_TRUE(script_models::text_prefix_range("").empty());
}

}  // namespace
