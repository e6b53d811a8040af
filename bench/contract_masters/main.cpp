// contract_masters_bench [--nfo-rows N]
// The contract-master refresh of contract_fetch, all five files stale: NFO.csv of N rows (default
// 100,000, the stand-in's columns), the stand-in's other four files. Prints the seconds of each
// segment (download, read, load into a loading collection and the rename), and the peak resident
// memory of this process (the job's work) and of docstore.
#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "DataFeed/contract_fetch/fetch.h"
#include "core/testing/testing.h"
#include "peers/noren_ws/contracts.h"

namespace {

using Steady = std::chrono::steady_clock;

// Notes the time at which each printed line ends.
class StampedLines : public std::stringbuf {
 public:
  // Each entry pairs a finished line with the time its flush reached sync(); main() takes that
  // time as the start of the segment the line names.
  std::vector<std::pair<Steady::time_point, std::string>> lines;

 protected:
  // Runs when the stream is flushed, so a line is stamped at its flush and not when its characters
  // are written. Lines flushed together get nearly the same time.
  int sync() override {
    std::string s = str();
    size_t start = 0, nl;
    while ((nl = s.find('\n', start)) != std::string::npos) {
      lines.emplace_back(Steady::now(), s.substr(start, nl - start));
      start = nl + 1;
    }
    // Drops the lines already stamped, so that the next flush does not record them again.
    str(s.substr(start));
    return 0;
  }
};

// Writes a header from contract_columns() and then the rows, replacing the file if it exists.
void write_big_nfo(const std::filesystem::path& path, int rows) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto& cols = peers::noren_ws::contract_columns();
  for (size_t i = 0; i < cols.size(); i++) out << (i ? "," : "") << cols[i];
  out << "\n";
  for (int i = 0; i < rows; i++) {
    // Two neighbouring rows share a strike, one CE and one PE. The strikes wrap after 10,000 rows,
    // just as the STOCK number goes up: row 9,999 is STOCK0 at 259950 and row 10,000 is STOCK1 at
    // 10000.
    int strike = 10000 + (i / 2 % 5000) * 50;
    const char* ot = i % 2 ? "PE" : "CE";
    out << "NFO,nse_fo,STOCK" << (i / 10000) << "," << (100000 + i) << ",OPTSTK," << ot << "," << strike << ".0,STOCK "
        << strike << " " << ot << ",STOCK27JAN" << strike << ot << ",2027-01-28,50,0.05\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"contract-master refresh benchmark"};
  int nfo_rows = 100000;
  app.add_option("--nfo-rows", nfo_rows, "rows of the NFO file");
  CLI11_PARSE(app, argc, argv);

  testing_support::TempDir tmp;
  auto contracts = tmp.path() / "contracts", work = tmp.path() / "work";
  std::filesystem::create_directories(contracts);
  std::filesystem::create_directories(work);
  peers::noren_ws::write_contract_masters(contracts);
  // Must follow write_contract_masters(), whose small NFO.csv it overwrites.
  write_big_nfo(contracts / "NFO.csv", nfo_rows);

  testing_support::DocstoreServer docstore;
  core::mongo::Client client(docstore.uri());
  noren_broker::LocalBroker broker("SID", contracts, work);
  StampedLines buf;
  std::ostream out(&buf);
  // Errors go to stderr and not to buf, where their lines would be counted as segments.
  auto err = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  contract_fetch::Deps d{client.database("trade"), broker, out, err, [] { return core::clock::now(); }, work};

  auto start = Steady::now();
  auto r = contract_fetch::refresh_masters(d);
  auto end = Steady::now();
  if (r.failed) {
    std::fprintf(stderr, "the refresh failed\n");
    return 1;
  }
  std::printf("segment  rows      seconds\n");
  for (size_t i = 0; i < buf.lines.size(); i++) {
    // The segment's name is the last word of its line. With no space, rfind gives npos, and adding
    // 1 wraps to 0, so the whole line is taken.
    auto seg = buf.lines[i].second.substr(buf.lines[i].second.rfind(' ') + 1);
    // A segment lasts until the next line or the end of the refresh: lines at 0.5 s and 2.0 s with
    // the end at 2.3 s give 1.5 s and 0.3 s. The counts below run after `end` and add nothing.
    auto until = i + 1 < buf.lines.size() ? buf.lines[i + 1].first : end;
    std::printf("%-8s %-9lld %.3f\n", seg.c_str(),
                static_cast<long long>(client.database("trade").collection("Raroduviru_" + seg).count_documents()),
                std::chrono::duration<double>(until - buf.lines[i].first).count());
  }
  // Linux gives ru_maxrss in KiB, hence the division by 1024 for MiB.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("total %.3f s; peak memory: job %ld MiB, docstore %.0f MiB\n",
              std::chrono::duration<double>(end - start).count(), u.ru_maxrss / 1024,
              testing_support::process_status_kib(docstore.pid(), "VmHWM") / 1024.0);
  return 0;
}
