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

void add_monthlies(MarketData::ExpiryList& out, const std::vector<std::string>& monthly) {
  for (size_t i = 0; i < 3; i++)
    out.push_back(i < monthly.size() ? std::optional<std::string>(monthly[i]) : std::nullopt);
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
  tradex_ticks::load_market_data(*this, settings.masters_dir, clock.now());
}
void OptimizedWebSocketHandler::setup_expiry_dates() { tradex_ticks::setup_expiry_dates(*this, clock.now()); }

void load_market_data(MarketData& m, const std::string& dir, TimePoint now) {
  m.nfodata = read_table(dir, "NFO.csv", false);
  m.bfodata = read_table(dir, "BFO.csv", true);
  m.MCXdata = read_table(dir, "MCX.csv", false);

  struct Slot {
    const char* symbol;
    int64_t* first;
    std::optional<int64_t>* next;
    std::optional<int64_t>* next2;
  };
  for (const Slot& s : {Slot{"NIFTY", &m.NFToken, &m.NFToken_next, &m.NFToken_next2},
                        Slot{"BANKNIFTY", &m.BNToken, &m.BNToken_next, &m.BNToken_next2},
                        Slot{"FINNIFTY", &m.FNToken, &m.FNToken_next, &m.FNToken_next2},
                        Slot{"MIDCPNIFTY", &m.MNToken, &m.MNToken_next, &m.MNToken_next2}}) {
    Futures f = pick(m.nfodata, s.symbol, nfo_future);
    *s.first = f.first;
    *s.next = f.next;
    *s.next2 = f.next2;
  }
  for (const Slot& s : {Slot{"BANKEX", &m.BKToken, &m.BKToken_next, &m.BKToken_next2},
                        Slot{"SENSEX", &m.SSToken, &m.SSToken_next, &m.SSToken_next2}}) {
    Futures f = pick(m.bfodata, s.symbol, bfo_future);
    *s.first = f.first;
    *s.next = f.next;
    *s.next2 = f.next2;
  }
  m.GoldToken = pick(m.MCXdata, "GOLD", mcx_future).first;
  setup_expiry_dates(m, now);
}

void setup_expiry_dates(MarketData& m, TimePoint now_) {
  // NIFTY: the nearest expiry from today on (an expiry today counts), then its monthlies.
  {
    std::vector<std::pair<core::clock::IndiaTime, std::string>> dated;
    for (const auto& e : expiry_set(m.nfodata, "NIFTY")) {
      if (e.empty()) continue;  // a blank cell names no expiry
      auto d = expiry_date(e);
      dated.emplace_back(core::clock::IndiaTime{d.year, d.month, d.day}, e);
    }
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto now = core::clock::to_india(now_);
    core::clock::IndiaTime today{now.year, now.month, now.day};
    std::optional<std::string> weekly_expiry;
    for (const auto& [d, text] : dated) {
      if (!(d < today)) {
        weekly_expiry = text;
        break;
      }
    }
    m.ExpN = {weekly_expiry};
    add_monthlies(m.ExpN, monthly_expiries(m.nfodata, "NIFTY", nfo_future));
  }
  struct Monthly {
    const char* symbol;
    MarketData::ExpiryList* list;
  };
  for (const Monthly& x :
       {Monthly{"BANKNIFTY", &m.ExpBN}, Monthly{"FINNIFTY", &m.ExpFN}, Monthly{"MIDCPNIFTY", &m.ExpMN}}) {
    x.list->clear();
    add_monthlies(*x.list, monthly_expiries(m.nfodata, x.symbol, nfo_future));
  }
  // BANKEX and SENSEX: their earliest listed expiry, whether or not it has passed.
  for (const Monthly& x : {Monthly{"BANKEX", &m.ExpBK}, Monthly{"SENSEX", &m.ExpSS}}) {
    auto all = expiry_set(m.bfodata, x.symbol);
    *x.list = {all.empty() ? std::nullopt : std::optional<std::string>(all.front())};
    add_monthlies(*x.list, monthly_expiries(m.bfodata, x.symbol, bfo_future));
  }
}

}  // namespace tradex_ticks
