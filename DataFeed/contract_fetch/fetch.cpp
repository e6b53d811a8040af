/*
 * Runs the job's main path: it reads the first broker credential, asks for a session, records it
 * under the user name, and then brings each segment's file and collection up to date. The refresh
 * does not depend on the session, so a refused login still leaves current masters. Errors inside a
 * segment are caught and remembered in Refresh, while those around the loop leave run as
 * exceptions. The session answer is kept to the end, because the websocket check needs it once a
 * file has been downloaded.
 */
#include "DataFeed/contract_fetch/fetch.h"

#include <sys/stat.h>

#include "DataFeed/noren_broker/masters.h"
#include "core/py/py.h"

namespace contract_fetch {

namespace {

std::string text_of(const core::Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->as_string();
  return core::py::str(*v);
}

// The India calendar day of a file's last change; nullopt when the file is missing.
std::optional<std::string> file_day(const std::filesystem::path& path) {
  struct stat st;
  // Any failure of stat counts as a missing file, which leads to a download.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto t = std::chrono::system_clock::from_time_t(st.st_mtime);
  return core::clock::iso_day_text(core::clock::to_india(t));
}

// std::endl flushes, so each line is out before the next step can block or throw.
void print(Deps& d, const std::string& line) { d.out << line << std::endl; }

}  // namespace

// Copies by a fixed list, so a new member of the answer stays hidden until it is named here.
// Absent members are left out, while a null one is kept and prints as None.
core::Document shown(const core::Document& answer) {
  core::Document out;
  for (const char* k : {"stat", "loginType", "emsg"})
    if (const core::Value* v = answer.get(k)) out.append(k, *v);
  return out;
}

Refresh refresh_masters(Deps& d) {
  Refresh r;
  for (const char* seg : noren_broker::kSegments) {
    const std::string exch = seg;
    try {
      const auto path = d.work_dir / (exch + ".csv");
      // Worked out anew for each segment, so a run that passes midnight in India judges the later
      // files by the new day.
      const std::string today = core::clock::iso_day_text(core::clock::to_india(d.now()));
      auto day = file_day(path);
      bool stale = !day || *day != today;
      std::optional<noren_broker::CsvFile> csv;
      if (stale) {
        print(d, "Downloading contract master for: " + exch);
        d.broker.get_contract_master(exch);
        // Reached only when the download did not throw, so failed downloads alone do not lead to
        // the session check.
        r.files_downloaded = true;
      } else {
        // A fresh file is trusted only while its collection holds it whole.
        csv = noren_broker::read_csv_file(path.string());
        if (noren_broker::master_holds(d.db, exch, csv->rows.size())) continue;
        print(d, "Reloading contract master for: " + exch);
      }
      // Still empty only after a download; a fresh file was already parsed for the row count and
      // is not read twice.
      if (!csv) csv = noren_broker::read_csv_file(path.string());
      if (csv->skipped)
        d.err->warn("Contract master for {}: {} rows with more cells than columns skipped.", exch, csv->skipped);
      // The documents are built before replace_master is entered, so a file that cannot be read or
      // converted leaves the old collection as it was.
      noren_broker::replace_master(d.db, exch, noren_broker::master_documents(*csv));
    } catch (const std::exception& e) {
      d.err->error("Download or DB insert error for segment {}: {}", exch, e.what());
      r.failed = true;
    }
  }
  return r;
}

int run(Deps& d) {
  // Credentials: the first document in natural order.
  core::mongo::FindOptions opts;
  opts.projection = core::Document{{"_id", 0}};
  opts.limit = 1;
  auto creds = d.db.collection("AdmBrokerCredential").find({}, opts);
  std::string user, api_key;
  if (creds.empty()) {
    print(d, "Brokercred not available");
  } else {
    const core::Value* u = creds[0].get("username");
    const core::Value* k = creds[0].get("api_key");
    if (!u || !k) throw std::runtime_error("the broker credential lacks username or api_key");
    user = text_of(u);
    api_key = text_of(k);  // secret: never printed
  }

  d.broker.Aliceblue(user, api_key);
  core::Document response = d.broker.get_session(user, api_key);
  print(d, "Session request: " + core::py::to_literal(core::Value(shown(response))));

  const core::Value* sid = response.get("sessionID");
  if (!response.empty() && sid) {
    print(d, "Session ID:");
    auto india = core::clock::to_india(d.now());
    // The final true makes this an upsert: the first run inserts the user's record, later ones
    // change these two fields only.
    d.db.collection("AdminBrokerSession")
        .update_one(core::Document{{"username", user}},
                    core::Document{{"$set", core::Document{{"session_id", text_of(sid)},
                                                           {"created_at", core::clock::naive_datetime(india)}}}},
                    true);
  } else {
    print(d, "Session ID not found");
  }

  Refresh r = refresh_masters(d);
  int status = r.failed ? 1 : 0;
  if (!r.files_downloaded) {
    print(d, "No files downloaded. Skipping WebSocket.");
    return status;
  }
  int check = session_check(d, response, user);
  // A nonzero result of the check wins; otherwise a failed segment still makes the status 1.
  return check != 0 ? check : status;
}

}  // namespace contract_fetch
