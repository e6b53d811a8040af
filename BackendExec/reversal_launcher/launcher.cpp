#include "BackendExec/reversal_launcher/launcher.h"

#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock/clock.h"
#include "core/log/log.h"

namespace reversal_launcher {

using core::Document;
using core::Value;

Document start_record(const std::string& thread_text, const std::string& scalp_type, const std::string& time) {
  return Document{{"Thread", thread_text},         {"Username", "AllUser"}, {"ScalpType", scalp_type},
                  {"Targettype", "all"},           {"Symbol", "AllData"},   {"Threading Status", true},
                  {"ThreadName", kExecutorThread}, {"Time", time},          {"ProjectName", "RizuzoVuzi"}};
}

namespace {
std::string report_time() { return core::clock::format(core::clock::india_now(), "%d/%m/%Y %H:%M:%S"); }
}  // namespace

struct Service::State {
  core::mongo::Database db;
  std::function<void()> executor;
  Options opts;
  std::unique_ptr<core::proc::ThreadRegistry> registry;
  std::atomic<int> restarts{0};
  std::function<void()> body;  // what each "GoldenAdmin" thread runs
  bool stop = false;           // guarded by mu: the monitor ends

  // The next record's ScalpType and time, set before the thread is created.
  std::string scalp_type = "GoldenAdmin";
  std::string time;
  // The native id of the executor thread just started, which the record names.
  std::mutex mu;
  std::condition_variable cv;
  long tid = 0;  // guarded by mu; 0 until the new thread has told it

  State(core::mongo::Database d, std::function<void()> e, Options o)
      : db(std::move(d)), executor(std::move(e)), opts(std::move(o)) {}

  core::mongo::Collection report() const { return db.collection(kReport); }

  long take_tid() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return tid != 0; });
    long t = tid;
    tid = 0;
    return t;
  }
  void put_tid() {
    std::lock_guard<std::mutex> l(mu);
    tid = static_cast<long>(::syscall(SYS_gettid));
    cv.notify_all();
  }

  void on_started(const std::string& name) {
    const long t = take_tid();
    report().insert_one(start_record("<Thread(" + name + ", started " + std::to_string(t) + ")>", scalp_type, time));
  }
  void on_died(const std::string& name) {
    opts.print("Thread " + name + " has terminated unexpectedly.");
    report().update_one(Document{{"Threading Status", true}, {"ThreadName", name}},
                        Document{{"$set", Value(Document{{"Threading Status", false}})}});
    scalp_type = "Golden Admin";
    time = report_time();
    ++restarts;
  }
};

Service::Service(core::mongo::Database db, std::function<void()> executor, Options opts)
    : state_(std::make_shared<State>(std::move(db), std::move(executor), std::move(opts))) {
  if (!state_->opts.print)
    state_->opts.print = [](const std::string& s) {
      std::printf("%s\n", s.c_str());
      std::fflush(stdout);
    };
}

Service::~Service() {
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }
  if (monitor_.joinable()) monitor_.join();
}

int Service::restarts() const { return state_->restarts.load(); }

void Service::start() {
  State* st = state_.get();
  const int64_t cleared = st->report().delete_many(Document{});
  st->opts.print("Deleted " + std::to_string(cleared) + " thread report records");
  if (auto log = spdlog::default_logger()) log->flush();  // the process log is closed, as at start
  auto print = st->opts.print;
  // The hooks run on the registry's callers (this thread and the monitor), which State outlives;
  // on_error also runs on the ended thread, so it holds nothing of State.
  st->registry = std::make_unique<core::proc::ThreadRegistry>(core::proc::RegistryHooks{
      [st](const std::string& name) { st->on_started(name); }, [st](const std::string& name) { st->on_died(name); },
      [print](const std::string& name, const std::string& what) {
        spdlog::default_logger()->error("Thread {} failed: {}", name, what);
        print("Thread " + name + " failed: " + what);
      }});
  std::weak_ptr<State> weak = state_;
  st->body = [weak] {
    std::function<void()> executor;
    if (auto s = weak.lock()) {
      s->put_tid();
      executor = s->executor;
    }
    if (executor) executor();
  };
  st->time = report_time();
  st->registry->start(kExecutorThread, st->body);
  monitor_ = std::thread([st] {
    core::log::set_thread_name(kMonitorThread);
    for (;;) {
      // A pass that fails (a record that could not be written) is logged; the next pass runs.
      try {
        st->registry->check_once();
      } catch (const std::exception& e) {
        spdlog::default_logger()->error("Golden monitor pass failed: {}", e.what());
        st->opts.print(std::string("Golden monitor pass failed: ") + e.what());
      }
      std::unique_lock<std::mutex> l(st->mu);
      if (st->cv.wait_for(l, st->opts.monitor_period, [&] { return st->stop; })) return;
      l.unlock();
      if (core::proc::Shutdown::requested()) return;
    }
  });
}

void FlagKeeper::pass() {
  const std::string today = core::clock::now_iso_day_text();
  auto clock = [] { return core::clock::now_clock_text(); };
  if (adate_ != today && clock() > "08:59:55" && clock() < "23:30:00") {
    if (!calendar_.valid_days(today, today).empty()) r_.set("NSE_Open", "True");
    adate_ = today;
  }
  if (clock() > "23:30:00") {
    r_.set("NSE_Open", "False");
    const bool gone = r_.del("NSE_Open") == 1;
    print_(std::string("The key 'NSE_Open' ") + (gone ? "was deleted." : "does not exist."));
  }
}

void readdatachange(FlagKeeper& keeper) {
  do {
    keeper.pass();
  } while (!core::proc::Shutdown::wait_for(std::chrono::seconds(5)));
}

}  // namespace reversal_launcher
