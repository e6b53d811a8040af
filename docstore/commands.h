#pragma once
// The command layer: one call per request, producing the reply document. Protocol violations
// are reported to the caller (close the connection); every other failure is an ok:0 reply.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "docstore/log_text.h"
#include "docstore/query/env.h"
#include "docstore/query/pipeline.h"
#include "docstore/scram.h"
#include "docstore/server_clock.h"
#include "docstore/storage.h"
#include "docstore/wire.h"

namespace docstore {

// A command failure: becomes {ok:0, errmsg, code, codeName}.
struct CommandError {
  CommandError(int c, std::string m, std::optional<core::Document> x = std::nullopt)
      : code(c), message(std::move(m)), extra(std::move(x)) {}
  int code;
  std::string message;
  std::optional<core::Document> extra;  // more fields of the reply (keyPattern, keyValue)
};
std::string code_name(int code);

struct Cursor {
  int64_t id = 0;
  std::string ns;
  std::string user;
  std::vector<DocPtr> docs;
  size_t pos = 0;
  bool no_timeout = false;
  std::chrono::steady_clock::time_point last_used;
};

class CursorManager {
 public:
  int64_t add(std::unique_ptr<Cursor> c);
  // Takes the cursor out for one getMore (nullptr: unknown or busy).
  std::unique_ptr<Cursor> take(int64_t id);
  void put_back(std::unique_ptr<Cursor> c);
  // Kills the cursor when it belongs to ns and user; false (and left alone) otherwise.
  bool kill(int64_t id, const std::string& ns, const std::string& user);
  void reap(std::chrono::steady_clock::duration idle);
  size_t size();

 private:
  std::mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<Cursor>> cursors_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// The failCommand fail point (test commands only).
struct FailPoint {
  std::mutex mu;
  bool active = false;
  int64_t times = -1;  // -1: always
  int64_t skip = 0;    // matching commands let through before it fires
  std::vector<std::string> commands;
  std::string ns;  // "db.collection" the commands must name; empty: any
  int error_code = 0;
  bool close_connection = false;
  int64_t block_ms = 0;
  std::string error_labels;         // BSON array bytes, empty when none
  std::string write_concern_error;  // BSON document bytes, empty when none
};

// A view's result, shared by the commands that read it while it is unchanged.
class ViewResult {
 public:
  ViewResult(std::vector<core::Document> d, bool kept_) : docs(std::move(d)), kept(kept_) {}
  const std::vector<core::Document> docs;
  const bool kept;  // in the cache, for other commands to read
  // The documents encoded, made once by the first read that sends them whole; nullptr when one
  // cannot be (too large), for such a read to take the way that fails as it should.
  const std::vector<DocPtr>* encoded() const;

 private:
  mutable std::once_flag once_;
  mutable std::vector<DocPtr> encoded_;
  mutable bool encodable_ = false;
};

// Results of views, reused across commands while every collection they read (and the views
// themselves) is unchanged and what they read of the clock (today's date, the time of day) is
// the same. A view that draws random numbers, or runs under command variables, is not kept.
struct ViewCache {
  struct Source {
    std::string db, name;
    std::weak_ptr<Collection> coll;  // expired or null: the name read as empty
    bool missing = false;
    uint64_t version = 0;
  };
  // A view read on the way and the key of its clock expressions then.
  struct Clocked {
    std::shared_ptr<const query::ClockReads> reads;
    std::string key;
  };
  struct Entry {
    std::vector<Source> sources;
    std::vector<Clocked> clocks;
    std::shared_ptr<const ViewResult> result;
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;  // db '\0' view
};

// Results of finds and aggregations, kept across commands on the same terms as views: while
// every collection and view they read is unchanged and what they read of the clock is the same.
// An engine asks the same questions many times a second of data that changes far less often.
// Shards by key, so that the query threads seldom wait on one another.
struct ReadCache {
  static constexpr size_t kShards = 16;
  static constexpr size_t kMaxEntries = 256;            // per shard
  static constexpr size_t kMaxBytes = size_t{4} << 20;  // per shard, all its results together
  static constexpr size_t kMaxEntryBytes = size_t{2} << 20;
  struct Entry {
    std::vector<ViewCache::Source> sources;
    std::vector<ViewCache::Clocked> clocks;
    std::shared_ptr<const std::vector<DocPtr>> docs;
    size_t bytes = 0;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;  // by the command's own fields
    size_t bytes = 0;
  };
  std::array<Shard, kShards> shards;
  Shard& shard(const std::string& key) { return shards[std::hash<std::string>{}(key) % kShards]; }
};

struct ServerState {
  Store* store = nullptr;
  FailPoint fail_point;
  UserStore users;
  bool auth = true;
  bool test_commands = false;
  int64_t unauthenticated_idle_ms = 60'000;  // a connection not logged in that sends nothing is closed
  // Bytes one blocking stage of a command may hold, and one expression evaluation build.
  size_t max_stage_memory = size_t{100} << 20;
  ServerClock clock;
  CursorManager cursors;
  ViewCache views;
  ReadCache reads;
  // What $lookup derives from stored collections, kept while they are unchanged.
  std::shared_ptr<query::EvalEnv::LastingCache> lasting = std::make_shared<query::EvalEnv::LastingCache>();
  std::atomic<int32_t> next_connection_id{1};
  std::atomic<int32_t> next_request_id{1};
  std::atomic<int64_t> connections{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Per-connection state.
struct Session {
  int32_t connection_id = 0;
  bool authenticated = false;
  std::string user;
  std::unique_ptr<ScramConversation> scram;
  int32_t conversation_id = 0;
  LogBudget log_budget;  // this connection's error lines
};

struct Outcome {
  std::string reply;      // BSON body; empty when nothing is sent
  bool close = false;     // protocol violation
  uint64_t wait_lsn = 0;  // send the reply once Store::wait_durable(wait_lsn, wait_j) would return
  std::optional<bool> wait_j;
  // The parsed command: freed once the reply is on its way (a bulk's thousands of statements
  // take milliseconds to free).
  core::Document spent;
};

// Adds the users createUser made (admin.system.users) to st.users; a users-file user keeps its own.
void load_catalog_users(ServerState& st);

// Runs one parsed request.
Outcome run_request(ServerState& st, Session& s, const wire::Request& req);

// The reply to a write whose journal record could not be written (a full disk): 14031.
std::string journal_failed_reply();

}  // namespace docstore
