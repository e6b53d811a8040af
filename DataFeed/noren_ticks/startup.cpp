// Start-up: LivePrice emptied, the admin broker session and login token, the contract masters,
// their tables, the index-future tokens and the expiry lists.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "DataFeed/noren_ticks/feed.h"
#include "core/py/py.h"

namespace noren_ticks {

void state_setup(Feed& f) {
  f.db.collection("LivePrice").delete_many({});
  f.now = f.clock.now();
  f.weekday = local(f.now).weekday;
}

namespace {
const core::Value* member(const core::Document& d, std::string_view k) { return d.get(k); }

std::string text_of(const core::Value* v) {
  if (!v) return "";
  if (v->is_string()) return v->as_string();
  return core::py::str(*v);
}
}  // namespace

void session_startup(Feed& f) {
  f.now = f.clock.now();
  f.STime1 = at_time_of_day(f.now, 8, 59, 0);
  f.log->info("Performing initial application setup...");

  core::mongo::FindOptions opts;
  opts.projection = core::Document{{"_id", 0}};
  auto cred = f.db.collection("BrokerCredential").find_one(core::Document{{"PanelUser", "Admin"}}, opts);
  if (!cred) {
    f.log->error("Broker credentials not found in database. Exiting.");
    throw StartupExit("no admin broker credentials");
  }
  f.username = text_of(member(*cred, "username"));
  f.api_key = text_of(member(*cred, "api_key"));  // secret: never logged
  f.broker.Aliceblue(f.username, f.api_key);

  core::Document resp = f.broker.get_session(f.username, f.api_key);
  // Only the shape of the answer is logged: its values may carry the session or keys.
  if (f.log->should_log(spdlog::level::debug)) {
    std::string keys;
    for (const auto& [k, v] : resp) keys += (keys.empty() ? "" : ", ") + k;
    f.log->debug("Session request response: members [{}]", keys);
  }
  const core::Value* lt = resp.get("loginType");
  if (lt && lt->is_null()) {
    f.log->error("Could not get session: {}. Exiting.", text_of(resp.get("emsg")));
    throw StartupExit("broker login refused");
  }
  const core::Value* sid = resp.get("sessionID");
  if (!sid || !sid->is_string() || sid->as_string().empty()) {
    f.log->error("Could not get session: the answer carries no session id. Exiting.");
    throw StartupExit("no session id");
  }
  f.session_id = sid->as_string();

  core::Document inv = f.broker.invalid_sess(f.username, f.session_id);
  const core::Value* st = inv.get("stat");
  if (st && st->is_string() && st->as_string() == "Ok") {
    f.log->warn("Invalid session found; attempting to recreate.");
    core::Document created = f.broker.createSession(f.username, f.session_id);
    const core::Value* cs = created.get("stat");
    if (!(cs && cs->is_string() && cs->as_string() == "Ok")) {
      // Only the status and the reason: the whole answer may carry tokens.
      core::Document shown;
      if (cs) shown.append("stat", *cs);
      if (auto* e = created.get("emsg")) shown.append("emsg", *e);
      f.log->error("Failed to create new session: {}. Exiting.", core::py::to_literal(core::Value(shown)));
      throw StartupExit("session re-creation refused");
    }
  }
  f.sha256_encryption2 = login_token(f.session_id);
  f.log->info("Session ID and encryption token generated successfully.");
}

// ---- Contract masters ----

namespace {

// The local calendar date of a file's last change.
std::optional<std::string> file_day(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  TimePoint t = std::chrono::system_clock::from_time_t(st.st_mtime);
  return core::clock::iso_day_text(core::clock::to_india(t));
}

}  // namespace

void load_contract_masters(Feed& f, const std::string& dir) {
  const std::string today = core::clock::iso_day_text(core::clock::to_india(f.now));
  std::map<std::string, CsvFile> files;
  for (const char* ex : {"NFO", "NSE", "BFO", "MCX"}) {
    std::string exchange = ex;
    std::string file_path = (std::filesystem::path(dir) / (exchange + ".csv")).string();
    auto fdate = file_day(file_path);
    try {
      if (fdate) {
        if (*fdate != today) {
          f.log->info("Contract master for {} is outdated. Downloading new one.", exchange);
          f.broker.get_contract_master(exchange);
        }
      } else {
        f.log->info("Contract master for {} not found. Downloading.", exchange);
        f.broker.get_contract_master(exchange);
      }
    } catch (const std::exception& e) {
      f.log->error("Contract master download for {} failed: {}", exchange, e.what());
    }
    // The collection is replaced only once the file has been read in full, so a failed download
    // or an unreadable file leaves the engines the contract master they had.
    CsvFile csv;
    try {
      csv = read_csv_file(file_path);
    } catch (const std::exception& e) {
      f.log->error("Contract master for {} could not be read ({}); Raroduviru_{} left as it was.", exchange, e.what(),
                   exchange);
      continue;
    }
    if (csv.skipped)
      f.log->warn("Contract master for {}: {} rows with more cells than columns skipped.", exchange, csv.skipped);
    try {
      noren_broker::replace_master(f.db, exchange, noren_broker::master_documents(csv));
    } catch (const std::invalid_argument&) {
      f.log->error("Contract master for {} has no data row; Raroduviru_{} left as it was.", exchange, exchange);
    }
    files[exchange] = std::move(csv);
  }
  for (const char* ex : {"NFO", "BFO", "MCX"}) {
    if (!files.count(ex)) {
      f.log->error("Contract master for {} is not available. Exiting.", ex);
      throw StartupExit("contract master missing");
    }
  }
  f.nfodata = make_table(files["NFO"], false);
  f.bfodata = make_table(files["BFO"], true);
  f.MCXdata = make_table(files["MCX"], false);
  pick_futures(f);
}

void pick_futures(Feed& f) {
  auto first = [&](const ContractTable& t, const std::string& sym, auto&& cond,
                   const char* name) -> const ContractRow& {
    for (const auto& r : t)
      if (r.symbol == sym && cond(r) && r.token) return r;
    f.log->error("No future found for {} ({}). Exiting.", sym, name);
    throw StartupExit("future missing");
  };
  auto xx = [](const ContractRow& r) { return !r.option_type_missing && r.option_type == "XX"; };
  auto xx_or_blank = [](const ContractRow& r) { return r.option_type == "XX" || r.option_type.empty(); };
  auto futcom = [](const ContractRow& r) { return r.instrument_type == "FUTCOM"; };
  f.NFToken = *first(f.nfodata, "NIFTY", xx, "NFToken").token;
  f.BNToken = *first(f.nfodata, "BANKNIFTY", xx, "BNToken").token;
  f.FNToken = *first(f.nfodata, "FINNIFTY", xx, "FNToken").token;
  f.MNToken = *first(f.nfodata, "MIDCPNIFTY", xx, "MNToken").token;
  const ContractRow& bk = first(f.bfodata, "BANKEX", xx_or_blank, "BKToken");
  const ContractRow& ss = first(f.bfodata, "SENSEX", xx_or_blank, "SSToken");
  f.BKToken = *bk.token;
  f.SSToken = *ss.token;
  f.GoldToken = *first(f.MCXdata, "GOLD", futcom, "GoldToken").token;
  f.SilverToken = *first(f.MCXdata, "SILVER", futcom, "SilverToken").token;

  auto expiries = [](const ContractTable& t, const std::string& sym) {
    std::set<std::string> s;
    for (const auto& r : t)
      if (r.symbol == sym) s.insert(r.expiry);
    return std::vector<std::string>(s.begin(), s.end());
  };
  f.ExpN = expiries(f.nfodata, "NIFTY");
  f.ExpBN = expiries(f.nfodata, "BANKNIFTY");
  f.ExpFN = expiries(f.nfodata, "FINNIFTY");
  f.ExpMN = expiries(f.nfodata, "MIDCPNIFTY");
  auto near_and_future = [&](const std::string& sym, const ContractRow& fut) {
    std::vector<std::string> all = expiries(f.bfodata, sym);
    std::set<std::string> s{fut.expiry};
    if (!all.empty()) s.insert(all.front());
    return std::vector<std::string>(s.begin(), s.end());
  };
  f.ExpBK = near_and_future("BANKEX", bk);
  f.ExpSS = near_and_future("SENSEX", ss);
}

}  // namespace noren_ticks
