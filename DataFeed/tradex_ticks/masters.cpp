// Contract masters, the index futures (three earliest per index), GOLD's future and the option
// expiry lists. Nothing here is caught: a failure fails the handler's construction.
#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "DataFeed/noren_broker/masters.h"
#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

namespace {

bool nfo_future(const ContractRow& r) { return !r.option_type_missing && r.option_type == "XX"; }
// BFO option types were trimmed at load, a missing one made "".
bool bfo_future(const ContractRow& r) { return r.option_type == "XX" || r.option_type.empty(); }
bool mcx_future(const ContractRow& r) { return r.instrument_type == "FUTCOM"; }

template <class Pred>
std::vector<int64_t> futures_tokens(const ContractTable& t, const std::string& symbol, Pred is_future) {
  std::vector<int64_t> out;
  for (const auto& r : t) {
    if (r.symbol != symbol || !is_future(r)) continue;
    if (!r.token) throw std::runtime_error("a " + symbol + " future in the contract master has no token");
    out.push_back(*r.token);
  }
  if (out.empty()) throw std::runtime_error("the contract master has no " + symbol + " future");
  return out;
}

struct Futures {
  int64_t first;
  std::optional<int64_t> next, next2;
};
template <class Pred>
Futures pick(const ContractTable& t, const std::string& symbol, Pred is_future) {
  auto toks = futures_tokens(t, symbol, is_future);
  Futures f{toks[0], std::nullopt, std::nullopt};
  if (toks.size() > 1) f.next = toks[1];
  if (toks.size() > 2) f.next2 = toks[2];
  return f;
}

ContractTable read_table(const std::string& dir, const char* file, bool clean) {
  auto path = (std::filesystem::path(dir) / file).string();
  return noren_broker::make_table(noren_broker::read_csv_file(path), clean);
}

template <class Pred>
std::vector<std::string> monthly_expiries(const ContractTable& t, const std::string& symbol, Pred is_future) {
  std::set<std::string> s;
  for (const auto& r : t)
    if (r.symbol == symbol && is_future(r)) s.insert(r.expiry);
  return {s.begin(), s.end()};
}

std::vector<std::string> expiry_set(const ContractTable& t, const std::string& symbol) {
  std::set<std::string> s;
  for (const auto& r : t)
    if (r.symbol == symbol) s.insert(r.expiry);
  return {s.begin(), s.end()};
}

void add_monthlies(OptimizedWebSocketHandler::ExpiryList& out, const std::vector<std::string>& monthly) {
  for (size_t i = 0; i < 3; i++) out.push_back(i < monthly.size() ? std::optional<std::string>(monthly[i]) : std::nullopt);
}

// An expiry text as a calendar date (days since the epoch order); throws for a text that is none.
core::clock::IndiaTime expiry_date(const std::string& text) {
  try {
    return core::clock::parse(text, "%Y-%m-%d");
  } catch (const std::exception&) {
    throw std::runtime_error("a NIFTY expiry date is not a date");  // the cell is data, not quoted
  }
}

}  // namespace

void OptimizedWebSocketHandler::load_market_data() {
  nfodata = read_table(settings.masters_dir, "NFO.csv", false);
  bfodata = read_table(settings.masters_dir, "BFO.csv", true);
  MCXdata = read_table(settings.masters_dir, "MCX.csv", false);

  struct Slot {
    const char* symbol;
    int64_t* first;
    std::optional<int64_t>* next;
    std::optional<int64_t>* next2;
  };
  for (const Slot& s : {Slot{"NIFTY", &NFToken, &NFToken_next, &NFToken_next2},
                        Slot{"BANKNIFTY", &BNToken, &BNToken_next, &BNToken_next2},
                        Slot{"FINNIFTY", &FNToken, &FNToken_next, &FNToken_next2},
                        Slot{"MIDCPNIFTY", &MNToken, &MNToken_next, &MNToken_next2}}) {
    Futures f = pick(nfodata, s.symbol, nfo_future);
    *s.first = f.first;
    *s.next = f.next;
    *s.next2 = f.next2;
  }
  for (const Slot& s : {Slot{"BANKEX", &BKToken, &BKToken_next, &BKToken_next2},
                        Slot{"SENSEX", &SSToken, &SSToken_next, &SSToken_next2}}) {
    Futures f = pick(bfodata, s.symbol, bfo_future);
    *s.first = f.first;
    *s.next = f.next;
    *s.next2 = f.next2;
  }
  GoldToken = pick(MCXdata, "GOLD", mcx_future).first;
  setup_expiry_dates();
}

void OptimizedWebSocketHandler::setup_expiry_dates() {
  // NIFTY: the nearest expiry from today on (an expiry today counts), then its monthlies.
  {
    std::vector<std::pair<core::clock::IndiaTime, std::string>> dated;
    for (const auto& e : expiry_set(nfodata, "NIFTY")) {
      if (e.empty()) continue;  // a blank cell names no expiry
      auto d = expiry_date(e);
      dated.emplace_back(core::clock::IndiaTime{d.year, d.month, d.day}, e);
    }
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto now = core::clock::to_india(clock.now());
    core::clock::IndiaTime today{now.year, now.month, now.day};
    std::optional<std::string> weekly_expiry;
    for (const auto& [d, text] : dated) {
      if (!(d < today)) {
        weekly_expiry = text;
        break;
      }
    }
    ExpN = {weekly_expiry};
    add_monthlies(ExpN, monthly_expiries(nfodata, "NIFTY", nfo_future));
  }
  struct Monthly {
    const char* symbol;
    ExpiryList* list;
  };
  for (const Monthly& m : {Monthly{"BANKNIFTY", &ExpBN}, Monthly{"FINNIFTY", &ExpFN}, Monthly{"MIDCPNIFTY", &ExpMN}}) {
    m.list->clear();
    add_monthlies(*m.list, monthly_expiries(nfodata, m.symbol, nfo_future));
  }
  // BANKEX and SENSEX: their earliest listed expiry, whether or not it has passed.
  for (const Monthly& m : {Monthly{"BANKEX", &ExpBK}, Monthly{"SENSEX", &ExpSS}}) {
    auto all = expiry_set(bfodata, m.symbol);
    *m.list = {all.empty() ? std::nullopt : std::optional<std::string>(all.front())};
    add_monthlies(*m.list, monthly_expiries(bfodata, m.symbol, bfo_future));
  }
}

}  // namespace tradex_ticks
