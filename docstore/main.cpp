// docstore: the document server. See --help for the command line.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "docstore/allocator.h"
#include "docstore/query/parallel.h"
#include "docstore/server.h"

#ifdef DOCSTORE_WITH_JEMALLOC
// jemalloc's settings (MALLOC_CONF in the environment still overrides them): freed pages go back
// to the system within a fraction of a second, from a background thread, rather than 10 s later
// from whichever thread next allocates in their arena (an idle arena kept them): what one pool
// thread's read freed is given back before a read on another thread adds its own peak to it.
extern "C" {
const char* malloc_conf = "background_thread:true,max_background_threads:2,dirty_decay_ms:300";
}
#endif

int main(int argc, char** argv) {
  // Per-document work of long pipeline stages allocates: with glibc's malloc, one helper per
  // allocator arena beside the thread that runs the command (more only contend for the arenas'
  // locks). MALLOC_ARENA_MAX caps glibc's arenas (8 per core by default). jemalloc ignores it: its
  // 4 arenas per core and a cache per thread leave the helpers nothing to queue on.
  const char* arena_max = std::getenv("MALLOC_ARENA_MAX");
  if (arena_max && !docstore::jemalloc_in_use())
    docstore::query::limit_parallel_helpers(static_cast<size_t>(std::max(1, std::atoi(arena_max)) - 1));
  CLI::App app{"docstore: a MongoDB-wire-compatible document server"};
  std::string dbpath, bind = "127.0.0.1", users_file, sync = "always", storage = "disk", clock = "system";
  int port = 27017, sync_interval_ms = 100, threads = 0, checkpoint_s = 60;
  bool no_auth = false, test_commands = false, repair = false;
  int64_t unauthenticated_idle_ms = 60'000;
  size_t max_stage_memory = size_t{100} << 20;
  app.add_option("--dbpath", dbpath, "data folder");
  app.add_option("--bind", bind, "address to listen on (loopback by default)");
  app.add_option("--port", port, "TCP port");
  app.add_option("--users-file", users_file, "JSON users file (mode 0600)");
  app.add_flag("--no-auth", no_auth, "accept every client without authentication (tests)");
  app.add_option("--sync", sync, "always | interval | never")->check(CLI::IsMember({"always", "interval", "never"}));
  app.add_option("--sync-interval-ms", sync_interval_ms, "journal sync interval for --sync=interval and j:false");
  app.add_option("--storage", storage, "disk | memory")->check(CLI::IsMember({"disk", "memory"}));
  app.add_option("--clock", clock, "system | fixed:<ISO 8601> | start:<ISO 8601>");
  app.add_flag("--enable-test-commands", test_commands, "setClock, advanceClock, getClock");
  app.add_option("--threads", threads, "worker threads (default: the cores)");
  app.add_option("--checkpoint-interval-s", checkpoint_s, "seconds between checkpoints while writing");
  app.add_flag("--repair", repair,
               "start from the intact journal records before damage that is no torn tail, setting the rest aside");
  app.add_option("--unauthenticated-idle-ms", unauthenticated_idle_ms,
                 "close a connection that has not logged in after this long without a message")
      ->check(CLI::Range(int64_t{1}, int64_t{86'400'000}));
  app.add_option("--max-stage-memory", max_stage_memory,
                 "bytes one blocking stage of a command ($sort, $group, $facet, a $lookup's array) may hold")
      ->check(CLI::Range(size_t{1} << 10, size_t{1} << 40));
  CLI11_PARSE(app, argc, argv);

  // A file-size limit makes a write fail (EFBIG) like a full disk, rather than end the process.
  ::signal(SIGXFSZ, SIG_IGN);
  // Thousands of client connections need as many descriptors as the system allows.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  auto logger = spdlog::stderr_color_mt("docstore");
  spdlog::set_default_logger(logger);
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e [%l] %v");

  docstore::ServerState state;
  try {
    state.clock.configure(clock);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "docstore: %s\n", e.what());
    return 2;
  }
  state.test_commands = test_commands;
  state.unauthenticated_idle_ms = unauthenticated_idle_ms;
  state.max_stage_memory = max_stage_memory;
  state.auth = !no_auth;
  if (state.auth) {
    if (users_file.empty()) {
      std::fprintf(stderr, "docstore: --users-file is required unless --no-auth is given\n");
      return 2;
    }
    try {
      state.users = docstore::UserStore::load_file(users_file);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "docstore: %s\n", e.what());
      return 2;
    }
  }
  docstore::Store::Options so;
  so.memory = storage == "memory";
  so.dbpath = dbpath;
  so.sync = sync == "always"     ? docstore::SyncMode::kAlways
            : sync == "interval" ? docstore::SyncMode::kInterval
                                 : docstore::SyncMode::kNever;
  so.sync_interval_ms = sync_interval_ms;
  so.checkpoint_interval_s = checkpoint_s;
  so.repair = repair;
  if (!so.memory && dbpath.empty()) {
    std::fprintf(stderr, "docstore: --dbpath is required unless --storage=memory\n");
    return 2;
  }
  std::unique_ptr<docstore::Store> store;
  try {
    store = std::make_unique<docstore::Store>(so);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "docstore: cannot open the data: %s\n", e.what());
    return 1;
  }
  state.store = store.get();
  docstore::load_catalog_users(state);
  if (threads <= 0) threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  try {
    docstore::Server server(state, bind, port, threads);
    spdlog::info("docstore listening on {}:{} ({} threads, sync={}, storage={}, {})", bind, port, threads, sync,
                 storage, docstore::allocator_description());
    server.run(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "docstore: %s\n", e.what());
    return 1;
  }
  store->shutdown();
  spdlog::info("docstore stopped");
  return 0;
}
