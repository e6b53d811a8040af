// The eight blocks as rows of one table, and the loop that runs them.
#include <algorithm>

#include "Crons/maturity_roll/roll.h"
#include "Crons/script_stops/job_output.h"
#include "core/py/py.h"

namespace maturity_roll {

namespace {

using core::Document;
using core::Value;

const char* const kExchanges[] = {"NFO", "NSE", "BFO", "MCX", "CDS"};

bool allowed_exchange(const std::string& e) {
  return std::find(std::begin(kExchanges), std::end(kExchanges), e) != std::end(kExchanges);
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The exchange whose master lists an underlying's futures.
std::string underlying_exchange(const std::string& main_symbol) {
  return main_symbol == "SENSEX" || main_symbol == "BANKEX" ? "BFO" : "NFO";
}

// A field that enters a key or a filter: text only, so no operator object or other kind can
// change what a query selects.
const std::string& text_field(const Document& d, const std::string& name) {
  const Value* v = d.get(name);
  if (!v || !v->is_string()) throw BadData("\"" + name + "\" is missing or no text");
  return v->as_string();
}

// "24500", 24500, 24500.0 -> "24500"; a fraction or another text is refused.
std::string whole_strike_text(const Value* v) {
  if (v && (v->is_int32() || v->is_int64())) return std::to_string(v->integer());
  if (v && v->is_double() && v->as_double() == static_cast<double>(static_cast<int64_t>(v->as_double())))
    return std::to_string(static_cast<int64_t>(v->as_double()));
  if (v && v->is_string()) {
    const std::string& s = v->as_string();
    if (!s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::to_string(std::stoll(s));
  }
  throw BadData("the \"Strike Price\" is no whole number");
}

// The strike as its text form: a text unchanged, a number as it prints (83.25, 5000.0).
std::string strike_text(const Value* v) {
  if (v && v->is_string()) return v->as_string();
  if (v && v->is_number()) return core::py::str(*v);
  throw BadData("the \"Strike Price\" is no text or number");
}

std::string script_key(const Block& b, const Document& d) {
  std::string key = b.key_prefix;
  for (size_t i = 0; i < b.key_parts.size(); ++i) key += (i ? "_" : "") + text_field(d, b.key_parts[i]);
  return key;
}

// How a skipped document is named in the log: its key, else its identity.
std::string describe(const Block& b, const Document& d) {
  if (!b.key_prefix.empty()) {
    try {
      return b.collection + " " + script_key(b, d);
    } catch (const BadData&) {
    }
  }
  const Value* id = d.get("_id");
  const Value* sym = d.get("Symbol");
  std::string out = b.collection;
  if (sym && sym->is_string()) out += " Symbol " + sym->as_string();
  if (id) out += " _id " + core::py::str(*id);
  return out;
}

struct Roller {
  const core::mongo::Database& db;
  core::redis::Pool& r;
  std::ostream& out;
  const std::function<core::clock::TimePoint()>& now;

  // The candidate rows of one document; nullopt for a template left unchanged.
  std::optional<std::vector<Document>> candidates(const Block& b, const Document& d) {
    std::string exchange;
    Document filter;
    if (b.rows == Rows::ByKind) {
      auto f = template_row_filter(d);
      if (!f) return std::nullopt;
      exchange = text_field(d, "Exchange");
      filter = std::move(*f);
    } else {
      const std::string& main_symbol = text_field(d, "MainSymbol");
      exchange = b.master == Master::OfScript ? text_field(d, "Exchange") : underlying_exchange(main_symbol);
      filter.append("Symbol", main_symbol);
      if (b.rows == Rows::FuturesOrBlank || exchange == "BFO")
        filter.append("Option Type", Document{{"$in", core::Array{Value(""), Value("XX")}}});
      else filter.append("Option Type", "XX");
    }
    if (!allowed_exchange(exchange)) throw BadData("the exchange \"" + exchange + "\" has no contract master");
    core::mongo::FindOptions opts;
    opts.projection = Document{{"_id", 0}};
    return db.collection("Raroduviru_" + exchange).find(filter, opts);
  }

  // Rolls one document; false when it is left unchanged.
  bool roll(const Block& b, const Document& d) {
    // Everything that enters a key or a filter is checked before anything is written.
    const std::string old_symbol = text_field(d, "Symbol");
    std::string key = b.key_prefix.empty() ? "" : script_key(b, d);
    std::string user = b.by_user ? text_field(d, "Username") : "";
    auto rows = candidates(b, d);
    if (!rows) return false;
    Choice c = choose(*rows, india_day(now()));
    if (b.print_ordered) out << script_stops::text_list(c.ordered) << std::endl;
    const std::string token = token_text(c.row.get("Token"));
    const Value* sym = c.row.get("Trading Symbol");
    if (!sym || !sym->is_string()) throw BadData("the contract row's \"Trading Symbol\" is no text");
    if (b.print_chosen) out << "MonthlyNIFTY " << c.expiry << std::endl;
    if (!key.empty()) {
      Document value{{b.expiry_label, c.expiry}, {"Token", token}, {"Symbol", sym->as_string()}};
      r.set(key, core::py::to_literal(Value(std::move(value))));
    }
    Document set{{"$set", Document{{"Symbol", *sym}, {"Token", token}, {b.expiry_field, c.expiry}}}};
    Document filter{{"Symbol", old_symbol}};
    if (b.by_user) filter.append("Username", user);
    if (b.live_only) filter.append("DeleteSignal", false);
    out << script_stops::update_result_text(db.collection(b.collection).update_many(filter, set)) << std::endl;
    if (b.templates)
      out << script_stops::update_result_text(
                 db.collection(*b.templates).update_many(Document{{"Symbol", old_symbol}}, set))
          << std::endl;
    return true;
  }
};

}  // namespace

const std::vector<Block>& blocks() {
  static const std::vector<Block> table{
      {.collection = "OptionScriptDetail",
       .expiry_field = "Expirydate",
       .live_only = true,
       .master = Master::OfScript,
       .rows = Rows::FuturesOrBlank,
       .key_prefix = "ExpUpdate_",
       .key_parts = {"Username", "MainSymbol", "Targettype", "STG", "GroupN", "Expirytype"},
       .expiry_label = "Expirydate",
       .by_user = true,
       .templates = "AdminOptionScriptDetail",
       .print_chosen = true},
      {.collection = "NewOptionScript",
       .expiry_field = "Expirydate",
       .today_included = true,
       .key_prefix = "ExpUpdateMul_",
       .key_parts = {"Username", "MainSymbol", "STG", "GroupN"},
       .expiry_label = "ExpirydateMul",
       .by_user = true},
      {.collection = "PremiumRotationScriptDetail",
       .expiry_field = "Expirydate",
       .today_included = true,
       .key_prefix = "ExpUpdatePR_",
       .key_parts = {"Username", "MainSymbol", "GroupN"},
       .expiry_label = "ExpirydatePR",
       .by_user = true},
      {.collection = "MarketwiseOptionScriptDetail",
       .expiry_field = "Expirydate",
       .today_included = true,
       .key_prefix = "ExpUpdateMW_",
       .key_parts = {"Username", "MainSymbol", "Targettype", "GroupN"},
       .expiry_label = "ExpirydatePR",
       .by_user = true},
      {.collection = "PatternOptionScriptDetails",
       .expiry_field = "Expirydate",
       .today_included = true,
       .key_prefix = "ExpUpdateOP_",
       .key_parts = {"Username", "MainSymbol", "Targettype", "STG", "GroupN", "TradePattern", "Pattern", "TimeFrame"},
       .expiry_label = "Expirydate",
       .by_user = true},
      {.collection = "AdminScriptDetail",
       .expiry_field = "Expirydate",
       .today_included = true,
       .strategy = "Option Strategy"},
      {.collection = "AdminScriptDetail",
       .expiry_field = "ExpiryDate",
       .strategy = "Scalping",
       .not_empty = true,
       .master = Master::OfScript,
       .rows = Rows::ByKind,
       .title = "Scalping",
       .print_ordered = true},
      {.collection = "AdminScriptDetail",
       .expiry_field = "Expiry Date",
       .strategy = "Pattern",
       .not_empty = true,
       .master = Master::OfScript,
       .rows = Rows::ByKind},
  };
  return table;
}

Document selection(const Block& b, const std::string& current_date) {
  Document range{{b.today_included ? "$lte" : "$lt", current_date}};
  if (b.not_empty) range.append("$ne", "");
  Document f{{b.expiry_field, range}};
  if (b.live_only) f.append("DeleteSignal", false);
  if (b.strategy) f.append("Strategy", *b.strategy);
  return f;
}

std::optional<Document> template_row_filter(const Document& tpl) {
  const std::string& exchange = text_field(tpl, "Exchange");
  const std::string& instrument = text_field(tpl, "Instrument Type");
  Document f{{"Exch", exchange}, {"Instrument Type", instrument}, {"Symbol", text_field(tpl, "MainSymbol")}};
  auto option = [&](std::string strike) {
    f.append("Strike Price", std::move(strike));
    f.append("Option Type", text_field(tpl, "option Type"));
  };
  if (contains(exchange, "NFO")) {
    if (!contains(instrument, "FUT")) option(whole_strike_text(tpl.get("Strike Price")));
  } else if (contains(exchange, "MCX")) {
    if (contains(instrument, "OPTFUT")) option(strike_text(tpl.get("Strike Price")));
  } else if (contains(exchange, "CDS")) {
    if (!contains(instrument, "FUT")) option(strike_text(tpl.get("Strike Price")));
  } else {
    return std::nullopt;
  }
  return f;
}

Outcome run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& out, std::ostream& err,
            const std::function<core::clock::TimePoint()>& now) {
  const std::string current_date = day_text(india_day(now()));
  Roller roller{db, r, out, now};
  Outcome o;
  for (const Block& b : blocks()) {
    auto docs = db.collection(b.collection).find(selection(b, current_date));
    if (b.title) out << *b.title << " " << script_stops::table_text(docs) << std::endl;
    for (const Document& d : docs) {
      try {
        if (roller.roll(b, d)) ++o.rolled;
        else
          err << kProgram << ": left unchanged " << describe(b, d) << ": its exchange has no contract case"
              << std::endl;
      } catch (const BadData& e) {
        err << kProgram << ": skipped " << describe(b, d) << ": " << e.what() << std::endl;
        ++o.skipped;
      } catch (const core::mongo::OperationFailure& e) {
        err << kProgram << ": skipped " << describe(b, d) << ": the store refused a write: " << e.what() << std::endl;
        ++o.skipped;
      } catch (const core::redis::Error& e) {
        if (e.transport()) throw;
        err << kProgram << ": skipped " << describe(b, d) << ": Redis refused the announcement: " << e.what()
            << std::endl;
        ++o.skipped;
      }
    }
  }
  return o;
}

}  // namespace maturity_roll
