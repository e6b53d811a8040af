/*
 * Each cmd_ function takes the Ctx of one command and gives back its reply as a string. Reads
 * share state on that Ctx: memo holds what has been read so far, while recording is a stack of
 * open Recorders that gather sources and clocks for the cross-command caches. The time limit
 * travels outside the Ctx, in a thread-local that DeadlineScope sets and clears, so helpers need
 * no extra argument for it. What per_view makes outlives a command and is shared between threads
 * under a mutex.
 */
#pragma once
// What the command handlers share: the context of one command, the reply and field helpers, the
// read path (snapshots, views, index scans). Internal to docstore_server.
#include <bson/bson.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "docstore/commands.h"
#include "docstore/planner.h"
#include "docstore/query/parallel.h"
#include "docstore/query/query.h"

namespace docstore::cmds {

using core::Array;
using core::Document;
using core::Value;

using Clock = std::chrono::steady_clock;
inline constexpr size_t kMaxReplyBatchBytes = 16 * 1024 * 1024;
inline constexpr const char* kUsersColl = "system.users";
// Candidate lists longer than this leave the filter's other equality fields worth an index.
inline constexpr size_t kManyCandidates = 64;

// The running read's maxTimeMS deadline: a command runs start to end on one thread.
extern thread_local std::optional<Clock::time_point> t_deadline;

// Never returns, so code after a failed check can rely on the check having held, as DeadlineScope
// does when it converts the value.
[[noreturn]] void fail(int code, std::string msg);

// Must live on the stack of the thread that runs the command, around the work it limits. Scopes do
// not nest: the end of an inner one would clear the outer one's deadline as well. If the
// constructor fails, the destructor does not run, but nothing has been set by then.
struct DeadlineScope {
  DeadlineScope(const Document& cmd, bool time_limited, Clock::time_point start) {
    const Value* v = cmd.get("maxTimeMS");
    // A missing or null field means no time limit, not an error.
    if (!v || v->is_null()) return;
    // The type test comes first, so number() is not asked of a string or document. A double must
    // be whole: 500.0 passes, 1.5 does not, and NaN is refused because it never equals its own
    // floor. Infinity equals its floor but fails the upper bound, 2^31 - 1, which is itself
    // allowed.
    if (!v->is_number() || (v->is_double() && std::floor(v->as_double()) != v->as_double()) || v->number() < 0 ||
        v->number() > 2147483647.0)
      fail(2, "maxTimeMS must be a non-negative whole number of milliseconds");
    // The range check above makes this conversion exact. Zero sets no deadline. The limit counts
    // from the caller's start, not from now: with a limit of 100 and 30 ms already spent, 70 ms
    // remain.
    int64_t ms = v->integer();
    // Only reads stop part-way; a write once begun is carried through.
    if (ms > 0 && time_limited) t_deadline = start + std::chrono::milliseconds(ms);
  }
  // The thread-local outlives the command, so without this reset the next command on the thread
  // would inherit an old deadline. It clears the value even when this scope set none.
  ~DeadlineScope() { t_deadline.reset(); }
  // A copy's destructor would clear the deadline while the first scope still needs it.
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
};

struct WriteConcern {
  bool acknowledged = true;
  std::optional<bool> j;
};

// Built over references, so the server state, session, request and command document must outlive
// it. The command document is not const here, unlike the request.
struct Ctx {
  ServerState& st;
  Session& s;
  const wire::Request& req;
  Document& cmd;
  std::string name;
  std::string db;
  query::EvalEnv env;
  int depth = 0;
  uint64_t wait_lsn = 0;  // the reply waits until the journal holds this
  std::optional<bool> wait_j;
  // What this command read of each collection or view: one snapshot, and a view computed once
  // however many $lookup stages read it.
  struct Read {
    std::optional<CollSnapshot> snap;                   // a collection
    CollPtr coll;                                       // the collection snap is of
    std::shared_ptr<const std::vector<Document>> docs;  // a view's result (or nothing)
  };
  // read_source hands out a const Read&, and view reads can recurse. std::map keeps references to
  // its entries valid while others are inserted; a container that moves its elements would leave
  // them dangling.
  std::map<std::string, Read> memo;
  // Views being computed for the cross-command cache: each records what it reads.
  struct Recording {
    std::vector<ViewCache::Source> sources;
    std::vector<ViewCache::Clocked> clocks;
    // Goes from true to false and never back: one uncacheable part makes the whole result
    // uncacheable, whatever is added later.
    bool cacheable = true;
    // Appends without removing duplicates, so adding B to A, B leaves A, B, B.
    void add(const std::vector<ViewCache::Source>& s, const std::vector<ViewCache::Clocked>& cl, bool ok) {
      sources.insert(sources.end(), s.begin(), s.end());
      clocks.insert(clocks.end(), cl.begin(), cl.end());
      cacheable = cacheable && ok;
    }
    // Folds another recording into this one, for instance that of a nested view. It must not be
    // given itself, since a vector cannot insert its own range.
    void add(const Recording& r) { add(r.sources, r.clocks, r.cacheable); }
  };
  // Bare pointers to the rec of each live Recorder, innermost last.
  std::vector<Recording*> recording;
  // Held by value, because a Recorder's own recording is gone once its scope ends. A read answered
  // from memo touches no source again, so its dependencies have to come from here.
  std::map<std::string, Recording> memo_sources;  // what each memo entry read
  // From setup_env on: expressions parsed by this command refuse variables neither its `let`
  // nor the system defines (17276). The command runs on one thread, start to end.
  std::optional<query::VariableScope> variables;
};

// What is made of a view's pipeline (parsed, its clock expressions), made once per view: its
// definition is fixed for the life of its collection object, and each such object has an
// instance number of its own.
template <class T>
std::shared_ptr<const T> per_view(const Collection& view, const Array& stages) {
  // The statics below exist once per T, so each kind of made object has its own lock and its own
  // 256 entries. The stages are used on a miss alone and are not part of the key, so they must be
  // the given view's own.
  constexpr size_t kMaxEntries = 256;
  static std::mutex mu;
  static std::unordered_map<uint64_t, std::shared_ptr<const T>> cache;  // guarded by mu
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(view.instance); it != cache.end()) return it->second;
  }
  // Two threads may miss together and both build. If this throws, nothing is cached and the next
  // call tries again.
  auto made = std::make_shared<const T>(stages);  // outside the lock; throws as parsing does
  std::lock_guard lk(mu);
  // Empties the whole cache instead of choosing an entry to drop: with 256 held, the next insert
  // leaves just one. Callers still holding a result are unaffected, as their shared_ptr keeps it
  // alive.
  if (cache.size() >= kMaxEntries) cache.clear();
  // emplace does not replace an existing entry, so when another thread got here first its object
  // is returned and this one is dropped.
  return cache.emplace(view.instance, std::move(made)).first->second;
}

// What a read depends on, recorded while it lives (its own entry of c.recording).
struct Recorder {
  Ctx& c;
  Ctx::Recording rec;
  // Stores the address of rec, which is why the type cannot be copied.
  explicit Recorder(Ctx& ctx) : c(ctx) { c.recording.push_back(&rec); }
  // Removes whatever is last, so Recorders on one Ctx must end in the reverse order of their
  // creation, as locals do. Anything worth keeping from rec must be copied or added elsewhere
  // before this.
  ~Recorder() { c.recording.pop_back(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
};

// A failure held as a value, so a batch can collect several for finish_write; as_command_error
// turns a single one into a CommandError.
struct WriteError {
  size_t index;
  int code;
  std::string msg;
  std::optional<Value> id;
  std::optional<Document> key_pattern, key_value;
};

using ViewDocs = std::shared_ptr<const ViewResult>;

bool is_users_collection(const std::string& db, const std::string& coll);
void refuse_users_collection(const std::string& db, const std::string& coll, const std::string& what);
void check_deadline();
std::string error_reply(int code, const std::string& msg, const std::optional<Document>& extra = std::nullopt);
std::string ok_reply(Document d);
size_t batch_end(const std::vector<DocPtr>& docs, size_t pos, size_t n);
std::string cursor_reply(int64_t id, const std::string& ns, const char* batch, const std::vector<DocPtr>& docs,
                         size_t from, size_t to);
bool matches(const query::Matcher& m, const DocPtr& d);
DocPtr doc_from(const Document& d);
// The input holds bare pointers, so the documents must stay alive for the whole call.
std::vector<DocPtr> encode_all(const std::vector<const Document*>& in, size_t from, size_t to,
                               const query::Projection* proj);
bool arrays_canonical(bson_iter_t* it, bool is_array);
std::optional<DocPtr> without_fields(const DocPtr& d, const std::vector<std::string>& drop, std::string& out);
std::string show(const Value& v);
void check_fields(const Document& cmd, const std::string& name, std::initializer_list<std::string_view> allowed);
void check_stmt_fields(const Document& stmt, const std::string& where, std::initializer_list<std::string_view> allowed);
bool truthy_field(const Value& v);
bool opt_bool(const Document& d, std::string_view key, bool def, const std::string& cmd);
int64_t opt_int(const Document& d, std::string_view key, int64_t def, const std::string& cmd);
const Document* opt_doc(const Document& d, std::string_view key, const std::string& cmd);
const Array* opt_array(const Document& d, std::string_view key, const std::string& cmd);
std::string coll_name(const Document& cmd, const std::string& cmd_name);
void check_collation(const Document& d);
WriteConcern parse_write_concern(const Document& cmd);
core::ObjectId make_oid(int64_t now_ms);
Value first_value(std::string_view bytes);
bool holds_date(std::string_view bytes, const std::string& field);
bool id_first(std::string_view raw);
std::string with_id_first(std::string_view raw, Document* doc, int64_t now_ms);
// The views own no bytes: the buffer behind body must outlive them.
std::vector<std::string_view> raw_array_docs(std::string_view body, const char* key);
void defer_durable(Ctx& c, uint64_t lsn, std::optional<bool> j);
void record_source(Ctx& c, const std::string& db, const std::string& name, const CollPtr& coll, uint64_t version);
// This and clocks_unchanged take the two lists of a Recording. Neither is given its cacheable
// flag, which has to be tested separately.
bool sources_unchanged(Store& store, const std::vector<ViewCache::Source>& sources);
bool clocks_unchanged(const query::EvalEnv& env, const std::vector<ViewCache::Clocked>& clocks);
Document parse_for(const query::Pipeline& p, const DocPtr& d, bool head_applied);
const Array& view_stages(const Collection& view);
std::vector<Document> compute_view(Ctx& c, const Collection& view, int depth);
ViewDocs run_view(Ctx& c, const Collection& view, int depth);
const Ctx::Read& read_source(Ctx& c, const std::string& db, const std::string& name, int depth);
// Returns documents the caller owns and may change, where read_source gives const access to a
// shared Read.
std::vector<Document> read_all(Ctx& c, const std::string& db, const std::string& name, int depth);
bool index_join_value(const Value& v);
// An empty optional is distinct from an answer with no hits, so callers must test for it before
// using the result.
std::optional<query::EvalEnv::IndexHits> lookup_by_index(Ctx& c, const std::string& db, const std::string& name,
                                                         const std::string& field, const Array& values);
void setup_env(Ctx& c, const Document* let);
bool is_plain_id_value(const Value& v);
std::vector<std::pair<std::string, const Value*>> equalities_of(const query::Matcher& m);
// The caller supplies own as storage for a matcher built here. Keep both own and m alive as long
// as the returned pointer is used.
const query::Matcher* rest_matcher(const Document& filter, const KeyPreds& kp, const std::vector<bool>& exact,
                                   const query::Matcher& m, const query::EvalEnv* env,
                                   std::optional<query::Matcher>& own);
std::vector<DocPtr> scan(Collection& coll, const Document& filter, const query::Matcher& m, const query::EvalEnv* env,
                         bool reverse, size_t stop);
size_t count_matching(Collection& coll, const Document& filter, const query::Matcher& m, const query::EvalEnv* env);
std::string ns_of(const Ctx& c, const std::string& coll);
// Takes docs by value, so a caller finished with its list can move it in and avoid a copy.
std::string reply_with_cursor(Ctx& c, const std::string& ns, std::vector<DocPtr> docs, int64_t batch_size,
                              bool single_batch, bool no_timeout);
Array user_mechanisms(const User& u);
std::string cmd_hello(Ctx& c, bool legacy_name);
std::string payload_text(const Value* p);
Value binary_payload(const std::string& s);
[[noreturn]] void auth_failed(Ctx& c);
std::string cmd_sasl_start(Ctx& c);
std::string cmd_sasl_continue(Ctx& c);
std::string cmd_build_info(Ctx& c);
std::string read_cache_key(const Ctx& c);
// Needs a Recorder already open. The key it yields, if there is one, is what kept_read looks up
// and keep_read stores under, together with the recording of what was read.
std::optional<std::string> kept_key(Ctx& c, const Array& reads, Recorder& recorder);
std::shared_ptr<const std::vector<DocPtr>> kept_read(Ctx& c, const std::string& key);
void keep_read(Ctx& c, const std::string& key, const Ctx::Recording& rec,
               std::shared_ptr<const std::vector<DocPtr>> docs);
std::string cmd_find(Ctx& c);
std::string cmd_get_more(Ctx& c);
std::string cmd_kill_cursors(Ctx& c);
std::vector<Document> matching_docs(Ctx& c, const std::string& coll, const Document& filter);
std::string cmd_count(Ctx& c);
std::string cmd_distinct(Ctx& c);
std::optional<std::string> count_shape(Ctx& c, const std::string& coll, const Array& stages);
void write_out(Ctx& c, const Document& stage, std::vector<Document> docs);
// The result is shared and const, so anything that varies from run to run must be kept outside the
// pipeline.
std::shared_ptr<const query::Pipeline> parsed_pipeline(const Array& stages, const Document& let);
std::string cmd_aggregate(Ctx& c);
std::string aggregate_reply(Ctx& c, const std::string& coll, const std::vector<DocPtr>& docs, int64_t batch);
Document write_error_doc(const WriteError& e);
std::string dup_key_msg(const Collection& coll, const Value& id);
void check_unique(const Collection& cl, const Document& doc, std::optional<size_t> self, size_t index);
CommandError as_command_error(const WriteError& we);
void check_size(std::string_view bytes);
void check_made(std::string_view bytes);
// Takes reply and errors by reference, so callers should not count on either being unchanged
// afterwards.
void finish_write(Ctx& c, Document& reply, std::vector<WriteError>& errors, uint64_t lsn, const WriteConcern& wc);
std::string cmd_insert(Ctx& c);
std::string cmd_update(Ctx& c);
std::string cmd_find_and_modify(Ctx& c);
std::string cmd_configure_fail_point(Ctx& c);
std::string cmd_delete(Ctx& c);
std::string cmd_create(Ctx& c);
std::string cmd_drop(Ctx& c);
std::string cmd_drop_database(Ctx& c);
std::pair<std::string, std::string> split_ns(const Value* v, const std::string& field);
std::string cmd_rename_collection(Ctx& c);
Document collection_info(const Collection& cl, bool name_only);
std::string cmd_list_collections(Ctx& c);
std::string cmd_list_databases(Ctx& c);
std::string default_index_name(const Document& key);
Document id_index_spec();
std::string cmd_create_indexes(Ctx& c);
std::string cmd_list_indexes(Ctx& c);
std::string cmd_drop_indexes(Ctx& c);
std::string cmd_set_clock(Ctx& c);
std::string cmd_advance_clock(Ctx& c);
std::string cmd_get_clock(Ctx& c);
std::string cmd_get_parameter(Ctx& c);
std::string cmd_server_status(Ctx& c);
Document credential_doc(const ScramCredential& cr);
// Counterpart of credential_doc. The result is optional because a stored value, unlike a
// credential in hand, may not yield one.
std::optional<ScramCredential> credential_from(const Value* v);
std::string user_name_arg(const Value& v, const std::string& cmd);
// Gives no result to test, so it belongs ahead of the work it guards.
void require_admin(Ctx& c);
std::string cmd_create_user(Ctx& c);
std::string cmd_drop_user(Ctx& c);
std::string cmd_users_info(Ctx& c);

}  // namespace docstore::cmds
