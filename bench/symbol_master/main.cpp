// symbol_master_bench [--rows N]
// Runs the built symbol_master_sync twice against a fresh docstore and the instrument-file
// stand-in serving Upstox, Groww, FONSE and Fyers files of N rows each (default 100,000; the
// Fyers rows spread over the four sources). Prints the seconds of each step of the first run,
// taken from when its lines appear, the job's peak resident memory, and the second run's
// upsert seconds (every symbol already stored).
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/instrument_files/instrument_files.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace files = peers::instrument_files;

// The time is when the benchmark read the line, not when the job wrote it. Lines that arrive in
// one read share a single stamp.
struct Line {
  Steady::time_point at;
  std::string text;
};

// One execution of the job. Steps are timed by looking up known texts in its lines, and status
// stays -1 until the process has been waited for.
struct Run {
  Steady::time_point start, end;
  std::vector<Line> lines;
  int status = -1;
  // When the first line holding `needle` appeared (end when none did).
  Steady::time_point at(const std::string& needle) const {
    for (const auto& l : lines)
      if (l.text.find(needle) != std::string::npos) return l.at;
    return end;
  }
  // Goes through all lines and keeps the latest match, for a text that the job prints several
  // times.
  Steady::time_point last(const std::string& needle) const {
    Steady::time_point t = end;
    for (const auto& l : lines)
      if (l.text.find(needle) != std::string::npos) t = l.at;
    return t;
  }
};

// The result is signed. A text that was not found counts as the end of the run, so a step that
// starts from it can come out negative.
double secs(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The job's output goes into a FIFO that a second thread reads while the job runs, which is how
// lines get their times without any change to the job. The main thread meanwhile waits for the
// process.
Run run_job(const fs::path& dir, const std::map<std::string, std::string>& env) {
  fs::path fifo = dir / "lines.fifo";
  // Both runs use the same directory, and mkfifo fails if the path already exists.
  fs::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  Run r;
  // Opening a FIFO for reading blocks until a writer opens it, so this has to run on its own
  // thread, beside the code that starts the job.
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    std::string buf;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
      // Stamped before splitting, so the work on a large chunk does not delay the times of its
      // later lines.
      auto now = Steady::now();
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // A read can end in the middle of a line. From "ab\ncd" the line "ab" is stored, and "cd"
      // stays in buf until its newline arrives.
      while ((nl = buf.find('\n')) != std::string::npos) {
        r.lines.push_back({now, buf.substr(0, nl)});
        buf.erase(0, nl + 1);
      }
    }
    ::close(fd);
  });
  r.start = Steady::now();
  {
    testing_support::Process p(
        {(testing_support::build_dir() / "Crons/symbol_master_sync/symbol_master_sync").string()}, env, fifo,
        dir / "work");
    r.status = p.wait(std::chrono::minutes(30));
  }
  r.end = Steady::now();
  // The read loop ends once every write end of the FIFO is closed. The join must precede the
  // return because the thread fills r.lines through a reference.
  reader.join();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"symbol-master job benchmark"};
  size_t rows = 100000;
  app.add_option("--rows", rows, "rows of the Upstox, Groww and FONSE files, and Fyers symbols in all");
  CLI11_PARSE(app, argc, argv);

  testing_support::TempDir tmp;
  fs::create_directories(tmp.path() / "work");
  fs::create_directories(tmp.path() / "tmp");
  auto pki = testing_support::make_test_pki(tmp.path() / "pki");
  // Port 0 lets the system pick a free port; server.port() supplies it for the host setting below.
  files::Server server{files::Server::Options{"127.0.0.1", 0, pki}};
  server.set(files::kUpstoxPath, {200, files::gzip(files::upstox_csv(rows))});
  server.set(files::kGrowwPath, {200, files::groww_csv(rows)});
  server.set(files::kIciciPath, {200, files::icici_zip(rows, 1000, 1000)});
  const char* sources[] = {"NSE_CD", "NSE_FO", "BSE_FO", "MCX_COM"};
  // The remainder goes to the first sources, so the parts always add up to rows: 10 splits into 3,
  // 3, 2 and 2. Entry i of sources is paired with path i of kFyersFiles, so the two orders must
  // agree.
  for (size_t i = 0; i < 4; i++)
    server.set(files::kFyersFiles[i].path, {200, files::fyers_master(sources[i], rows / 4 + (i < rows % 4 ? 1 : 0))});

  testing_support::DocstoreServer docstore{testing_support::DocstoreServer::Options{{{"u", "p"}}, {}}};
  std::map<std::string, std::string> env{
      {"TMPDIR", (tmp.path() / "tmp").string()},
      {"MONGO_USERNAME", "u"},
      {"MONGO_PASSWORD", "p"},
      {"MONGO_HOST", "127.0.0.1"},
      {"MONGO_PORT", std::to_string(docstore.port())},
      {"MONGO_DB_TRADE", "trade"},
      {"MONGO_DB_PATTERN", "pattern"},
      {"MONGO_DB_LIVE", "LiveD"},
      {"REDIS_HOST_LOCAL", "127.0.0.1"},
      {"REDIS_PORT_LOCAL", "1"},
      {"REDIS_HOST_REMOTE", "127.0.0.1"},
      {"REDIS_PORT_REMOTE", "1"},
      {"REDIS_PASSWORD_REMOTE", "x"},
      {"INSTRUMENT_FILES_CA_FILE", pki.ca_cert.string()},
  };
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // One server plays all four file hosts and tells them apart by path.
  for (const char* k : {"UPSTOX_FILES_HOST", "GROWW_FILES_HOST", "ICICI_FILES_HOST", "FYERS_FILES_HOST"}) env[k] = host;

  Run first = run_job(tmp.path(), env);
  rusage u{};
  // Must stay between the two runs: for children, the maximum is that of the largest one reaped,
  // so a later call would mix in the second run.
  getrusage(RUSAGE_CHILDREN, &u);  // the job is the only child reaped so far
  // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB.
  const long peak_mib = u.ru_maxrss / 1024;
  // The docstore is kept as the first run left it, which is why this run finds the symbols already
  // stored.
  Run second = run_job(tmp.path(), env);
  if (first.status != 0 || second.status != 0) {
    for (const auto& l : first.lines) std::fprintf(stderr, "%s\n", l.text.c_str());
    std::fprintf(stderr, "the job failed (%d, %d)\n", first.status, second.status);
    return 1;
  }

  // Each mark ends one step and begins the next, so the nine steps add up to the whole run. The
  // texts have to match what the job prints.
  const auto dropped = first.at("database deleted");
  const auto groww_url = first.at("/instruments/instrument.csv");
  const auto downloaded = first.at("Downloaded downloaded.zip");
  const auto extracted = first.at("Extracted files from");
  const auto fonse = first.at("Data from FONSEScripMaster.csv");
  // The FONSE line contains this text as well, so the first match would come no later than fonse;
  // the last one closes the remaining loads.
  const auto icici_done = first.last("Data from ");
  const auto sync_start = first.at("Starting Fyers Symbol Master Synchronization");
  const auto sync_end = first.at("MongoDB Update Completed");
  std::printf("rows per file: %zu\n", rows);
  std::printf("step                         seconds\n");
  std::printf("start and drop of LiveD      %.3f\n", secs(first.start, dropped));
  std::printf("Upstox (gzip CSV)            %.3f\n", secs(dropped, groww_url));
  std::printf("Groww and the ICICI download %.3f\n", secs(groww_url, downloaded));
  std::printf("ICICI unpack                 %.3f\n", secs(downloaded, extracted));
  std::printf("ICICI FONSE copy and load    %.3f\n", secs(extracted, fonse));
  std::printf("ICICI CDNSE and NSE loads    %.3f\n", secs(fonse, icici_done));
  std::printf("Fyers indexes                %.3f\n", secs(icici_done, sync_start));
  std::printf("Fyers downloads and upserts  %.3f\n", secs(sync_start, sync_end));
  std::printf("Fyers statistics and exit    %.3f\n", secs(sync_end, first.end));
  std::printf("whole run                    %.3f\n", secs(first.start, first.end));
  // The docstore's peak is read after both runs and covers them together, while the job's is from
  // the first run alone.
  std::printf("peak memory of the job: %ld MiB; docstore %.0f MiB\n", peak_mib,
              testing_support::process_status_kib(docstore.pid(), "VmHWM") / 1024.0);
  std::printf("second run: Fyers downloads and upserts %.3f s (every symbol stored already); whole run %.3f s\n",
              secs(second.at("Starting Fyers Symbol Master Synchronization"), second.at("MongoDB Update Completed")),
              secs(second.start, second.end));
  return 0;
}
