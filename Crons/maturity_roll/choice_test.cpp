#include <gtest/gtest.h>

#include "Crons/maturity_roll/roll.h"

namespace {

using namespace maturity_roll;
using core::Document;
using core::Value;

std::vector<Document> rows_of(const std::vector<std::string>& expiries) {
  std::vector<Document> rows;
  int token = 1;
  for (const auto& e : expiries)
    rows.push_back(Document{{"Expiry Date", e}, {"Token", std::to_string(token++)}, {"Trading Symbol", "S" + e}});
  return rows;
}

TEST(NextContract, ChoiceTable) {
  struct Case {
    const char* name;
    std::vector<std::string> expiries;
    Day today;
    std::string want;  // "" : no choice (the script is skipped)
    std::vector<std::string> ordered;
  };
  const std::vector<Case> cases{
      {"April: the current month's expiry",
       {"2024-03-28", "2024-04-25", "2024-05-30"},
       {2024, 4, 2},
       "2024-04-25",
       {"2024-04-25", "2024-05-30"}},
      {"June: every listed expiry has passed", {"2024-03-28", "2024-04-25", "2024-05-30"}, {2024, 6, 3}, "", {}},
      {"the same month of another year is no current month",
       {"2027-01-28", "2027-12-30"},
       {2026, 12, 29},
       "2027-01-28",
       {"2027-01-28", "2027-12-30"}},
      {"a passed expiry still listed is no candidate",
       {"2025-03-27", "2025-04-24"},
       {2025, 3, 28},
       "2025-04-24",
       {"2025-04-24"}},
      {"today's expiry stays a candidate",
       {"2025-03-27", "2025-04-24"},
       {2025, 3, 27},
       "2025-03-27",
       {"2025-03-27", "2025-04-24"}},
      {"current month first, each group ascending",
       {"2025-04-24", "2025-03-06", "2025-03-27", "2026-03-26"},
       {2025, 3, 1},
       "2025-03-06",
       {"2025-03-06", "2025-03-27", "2025-04-24", "2026-03-26"}},
      {"one-digit month and day", {"2025-3-6", "2025-04-24"}, {2025, 3, 1}, "2025-3-6", {"2025-3-6", "2025-04-24"}},
      {"no rows", {}, {2025, 3, 1}, "", {}},
      {"a bad text anywhere", {"2025-04-24", "2025-04-24 15:30:00"}, {2025, 3, 1}, "", {}},
      {"no such day", {"2025-02-30"}, {2025, 1, 1}, "", {}},
      {"month 13", {"2025-13-01"}, {2025, 1, 1}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = rows_of(c.expiries);
    if (c.want.empty()) {
      EXPECT_THROW(choose(rows, c.today), BadData);
      continue;
    }
    Choice got = choose(rows, c.today);
    EXPECT_EQ(got.expiry, c.want);
    EXPECT_EQ(got.ordered, c.ordered);
    EXPECT_EQ(got.row.get("Expiry Date")->as_string(), c.want);
  }
}

TEST(NextContract, TiesGoToTheFirstRowAndTheExpiryMustBeText) {
  std::vector<Document> rows{Document{{"Expiry Date", "2027-01-28"}, {"Token", "2"}, {"Trading Symbol", "B"}},
                             Document{{"Expiry Date", "2027-01-26"}, {"Token", "1"}, {"Trading Symbol", "A"}},
                             Document{{"Expiry Date", "2027-01-26"}, {"Token", "3"}, {"Trading Symbol", "C"}}};
  EXPECT_EQ(choose(rows, {2027, 1, 2}).row.get("Token")->as_string(), "1");
  rows.push_back(Document{{"Expiry Date", 20270126}});
  EXPECT_THROW(choose(rows, {2027, 1, 2}), BadData);
  EXPECT_THROW(is_current_month(Value(""), {2027, 1, 2}), BadData);
  EXPECT_TRUE(is_current_month(Value("2027-1-9"), {2027, 1, 2}));
  EXPECT_FALSE(is_current_month(Value("2028-01-09"), {2027, 1, 2}));
}

TEST(NextContract, TokensAsText) {
  Value t("35001"), i(35002), l(int64_t{35003}), d(35004.0), f(1.5), n(nullptr);
  EXPECT_EQ(token_text(&t), "35001");
  EXPECT_EQ(token_text(&i), "35002");
  EXPECT_EQ(token_text(&l), "35003");
  EXPECT_EQ(token_text(&d), "35004");
  EXPECT_THROW(token_text(&f), BadData);
  EXPECT_THROW(token_text(&n), BadData);
  EXPECT_THROW(token_text(nullptr), BadData);
}

TEST(TemplateRows, CaseTableAndStrikeTexts) {
  auto tpl = [](const char* ex, const char* inst, Value strike) {
    return Document{{"Exchange", ex},         {"Instrument Type", inst}, {"MainSymbol", "NIFTY"},
                    {"Strike Price", strike}, {"option Type", "CE"},     {"Symbol", "OLD"}};
  };
  struct Case {
    const char* name;
    Document tpl;
    std::optional<std::string> strike;  // the strike the filter names; nullopt: a futures filter
    bool none = false;                  // no case: left unchanged
    bool bad = false;
  };
  const std::vector<Case> cases{
      {"NFO future", tpl("NFO", "FUTIDX", Value(0)), std::nullopt},
      {"NFO option, 24500.0 as a whole number", tpl("NFO", "OPTIDX", Value(24500.0)), "24500"},
      {"NFO option, text", tpl("NFO", "OPTIDX", Value("24500")), "24500"},
      {"NFO option, integer", tpl("NFO", "OPTIDX", Value(24500)), "24500"},
      {"NFO option, a fraction", tpl("NFO", "OPTIDX", Value(24500.5)), std::nullopt, false, true},
      {"NFO option, text with a point", tpl("NFO", "OPTIDX", Value("24500.5")), std::nullopt, false, true},
      {"MCX option on a future, 24500.0 as it prints", tpl("MCX", "OPTFUT", Value(24500.0)), "24500.0"},
      {"MCX future", tpl("MCX", "FUTCOM", Value(0)), std::nullopt},
      {"CDS option", tpl("CDS", "OPTCUR", Value(83.25)), "83.25"},
      {"CDS future", tpl("CDS", "FUTCUR", Value(0)), std::nullopt},
      {"BFO has no case", tpl("BFO", "OPTIDX", Value(100)), std::nullopt, true},
      {"an operator object in MainSymbol",
       Document{{"Exchange", "NFO"}, {"Instrument Type", "FUTIDX"}, {"MainSymbol", Document{{"$ne", ""}}}},
       std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bad) {
      EXPECT_THROW(template_row_filter(c.tpl), BadData);
      continue;
    }
    auto f = template_row_filter(c.tpl);
    if (c.none) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->begin()->first, "Exch");
    if (c.strike) {
      EXPECT_EQ(f->get("Strike Price")->as_string(), *c.strike);
      EXPECT_EQ(f->get("Option Type")->as_string(), "CE");
    } else {
      EXPECT_EQ(f->get("Strike Price"), nullptr);
    }
  }
}

TEST(Blocks, SelectionsOnTheJobsDay) {
  const auto& b = blocks();
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(selection(b[0], "2026-12-28"),
            (Document{{"Expirydate", Document{{"$lt", "2026-12-28"}}}, {"DeleteSignal", false}}));
  EXPECT_EQ(selection(b[1], "2026-12-28"), (Document{{"Expirydate", Document{{"$lte", "2026-12-28"}}}}));
  EXPECT_EQ(selection(b[5], "2026-12-28"),
            (Document{{"Expirydate", Document{{"$lte", "2026-12-28"}}}, {"Strategy", "Option Strategy"}}));
  EXPECT_EQ(selection(b[6], "2026-12-28"),
            (Document{{"ExpiryDate", Document{{"$lt", "2026-12-28"}, {"$ne", ""}}}, {"Strategy", "Scalping"}}));
  EXPECT_EQ(selection(b[7], "2026-12-28"),
            (Document{{"Expiry Date", Document{{"$lt", "2026-12-28"}, {"$ne", ""}}}, {"Strategy", "Pattern"}}));
}

}  // namespace
