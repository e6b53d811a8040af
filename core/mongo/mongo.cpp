/*
 * Wraps the MongoDB C driver in value types and exceptions. A Client owns a connection pool inside
 * a shared Impl; Database and Collection carry a name plus a copy of their parent, and an
 * operation borrows a pooled client, converts documents to BSON, calls the driver and turns the
 * reply into a result. Driver errors go through raise() or raise_bulk(), which choose the
 * exception type. Updates, deletes and collection drops also bump a per-collection counter in Impl
 * as they start and end. Locals are destroyed in reverse order, so a pooled client must be
 * declared before the handles made from it.
 */
#include "core/mongo/mongo.h"

#include <mongoc/mongoc.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace core::mongo {

struct Client::Impl {
  // Stays null when the Client constructor throws before the pool exists, for example on a
  // malformed connection string; the destructor then has nothing to destroy.
  mongoc_client_pool_t* pool = nullptr;
  std::atomic<int64_t> commands{0};  // commands sent through the pool (benchmarks read it)
  std::mutex changes_mu;
  std::unordered_map<std::string, int64_t> changes;  // "<db>.<collection>" -> Collection::changes()
  // The first count for a namespace creates its entry at 0 and raises it to 1. The lock is needed
  // because writes on different threads share this map.
  void count_change(const std::string& ns) {
    std::lock_guard lk(changes_mu);
    ++changes[ns];
  }
  // The pool goes first, while the command counter is still alive: the driver holds a raw pointer
  // to this Impl as its callback context.
  ~Impl() {
    if (pool) mongoc_client_pool_destroy(pool);
  }
};

namespace {

// ---- RAII over the driver's handles ----------------------------------------------------------

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct CollDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct DbDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
struct WcDeleter {
  void operator()(mongoc_write_concern_t* w) const { mongoc_write_concern_destroy(w); }
};
struct FamDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const { mongoc_find_and_modify_opts_destroy(o); }
};
using CollPtr = std::unique_ptr<mongoc_collection_t, CollDeleter>;
using DbPtr = std::unique_ptr<mongoc_database_t, DbDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter>;

// A bson_t on the stack, always destroyed (the driver initialises reply documents itself).
struct Reply {
  bson_t b;
  // Starting from an empty document makes the destructor valid even if no driver call filled b. An
  // empty bson_t uses its inline storage, so the driver can initialise it again without leaking.
  Reply() { bson_init(&b); }
  ~Reply() { bson_destroy(&b); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* get() { return &b; }
  // A reply that cannot be converted becomes an empty document. On error paths this lets the
  // driver's own error reach the caller instead of a conversion exception; counts read from such a
  // reply come out as 0.
  core::Document doc() const {
    try {
      return core::from_bson(&b);
    } catch (const std::exception&) {
      return {};
    }
  }
};

// A client taken from the pool for the length of one operation.
class Pooled {
 public:
  // pool_ is declared before client_, so it is already set when the pop uses it. The pop can wait
  // when all clients are in use, and it returns null if a configured wait timeout runs out.
  // Throwing here skips the destructor, so no null client is pushed back.
  explicit Pooled(const Client& c) : pool_(c.impl()->pool), client_(mongoc_client_pool_pop(pool_)) {
    if (!client_) throw ConnectionFailure("no MongoDB client available from the pool");
  }
  ~Pooled() { mongoc_client_pool_push(pool_, client_); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// Passwords of every connection string parsed in this process, kept out of the driver's log.
std::mutex secrets_mu;
// Guarded by secrets_mu, because the driver may log from its own threads while another Client is
// being constructed. Entries are not removed, so they outlast the Client that added them.
std::vector<std::string> secrets;

void remember_secret(std::string s) {
  // An empty entry would match at position 0 after each replacement, and the loop in log_handler
  // would never end.
  if (s.empty()) return;
  std::lock_guard lock(secrets_mu);
  for (const auto& k : secrets)
    if (k == s) return;
  secrets.push_back(std::move(s));
}

// The driver's own warnings and errors go to stderr without secrets; its chatter is dropped.
void log_handler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // mongoc numbers its levels from most to least severe, so anything above WARNING is message,
  // info, debug or trace output.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  std::string text = message ? message : "";
  {
    // Held just for the replacement; the write to stderr happens after the lock is released.
    std::lock_guard lock(secrets_mu);
    for (const auto& k : secrets)
      for (size_t p; (p = text.find(k)) != std::string::npos;) text.replace(p, k.size(), "***");
  }
  std::fprintf(stderr, "mongoc %s: %s: %s\n", mongoc_log_level_str(level), domain ? domain : "", text.c_str());
}

void init_driver() {
  static std::once_flag once;
  // Threads that construct Clients at the same time wait here until the first has finished the
  // set-up, so none creates a pool on a half-initialised driver.
  std::call_once(once, [] {
    // The driver's counters live in a /dev/shm file named after the pid that only a full
    // mongoc_cleanup() removes; services end without it (and get killed), so the files would pile
    // up. Nothing here reads the counters: switch them off, and where the library set them up as
    // it was loaded (before this could), remove the name now (the mapping stays).
    setenv("MONGOC_DISABLE_SHM", "1", 0);
    // Installed before mongoc_init() so that messages logged during initialisation are filtered
    // too.
    mongoc_log_set_handler(log_handler, nullptr);
    mongoc_init();
    // The result is ignored because the name may well not exist, which is the wanted state anyway.
    shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
  });
}

// A missing or non-numeric field reads as 0, so a caller cannot tell an absent count from a real
// zero.
int64_t int_field(const core::Document& d, std::string_view key) {
  const core::Value* v = d.get(key);
  if (!v || !v->is_number()) return 0;
  return v->integer();
}

// Collects the per-operation failures from a reply. Each index is the position of the refused
// write in the batch that was sent. A missing array gives an empty list, and raise_bulk() relies
// on that to tell refused writes from other failures.
std::vector<WriteError> write_errors_of(const core::Document& reply) {
  std::vector<WriteError> out;
  const core::Value* we = reply.get("writeErrors");
  if (!we || !we->is_array()) return out;
  for (const auto& e : we->as_array()) {
    if (!e.is_document()) continue;
    const auto& d = e.as_document();
    WriteError w;
    w.index = static_cast<size_t>(int_field(d, "index"));
    w.code = static_cast<int>(int_field(d, "code"));
    if (const core::Value* m = d.get("errmsg"); m && m->is_string()) w.message = m->as_string();
    out.push_back(std::move(w));
  }
  return out;
}

// The one mapping from the driver's errors to ours.
[[noreturn]] void raise(const bson_error_t& e, const core::Document& reply = {}) {
  // The driver can leave the message empty, and the exception should still say something.
  std::string msg = e.message[0] ? e.message : "MongoDB operation failed";
  switch (e.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
    case MONGOC_ERROR_QUERY:
      throw OperationFailure(msg, static_cast<int>(e.code), reply);
    case MONGOC_ERROR_CLIENT:
      // Authentication failures from the client and SCRAM domains both get code 18, so callers can
      // recognise them by one code whichever layer noticed. Other client errors count as
      // connection trouble.
      if (e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) throw OperationFailure(msg, 18, reply);
      throw ConnectionFailure(msg, static_cast<int>(e.code));
    case MONGOC_ERROR_SCRAM:
      throw OperationFailure(msg, 18, reply);
    // Failures to reach or talk to a server become ConnectionFailure, which is given no reply,
    // unlike OperationFailure.
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_PROTOCOL:
      throw ConnectionFailure(msg, static_cast<int>(e.code));
    default:
      // Refused by the driver before anything was sent (invalid argument, BSON, cursor misuse).
      throw Error(msg, static_cast<int>(e.code));
  }
}

// Write failures of a multi-document write: BulkWriteError when the server refused some writes,
// otherwise the mapped error.
[[noreturn]] void raise_bulk(const bson_error_t& e, const core::Document& reply, BulkResult result) {
  // The errors are put into result before it is moved into the exception, so a catcher gets the
  // counts of what did succeed together with the list of what did not.
  result.write_errors = write_errors_of(reply);
  if (!result.write_errors.empty()) {
    const auto& first = result.write_errors.front();
    std::string msg = "batch op errors occurred: " + first.message;
    // With three refused writes the text is the first server message followed by " (and 2 more)".
    if (result.write_errors.size() > 1) msg += " (and " + std::to_string(result.write_errors.size() - 1) + " more)";
    throw BulkWriteError(msg, first.code, std::move(result), reply);
  }
  // Here no write was refused, but the requested acknowledgement was not met. The writes may
  // already be applied, so the counts still travel with the exception.
  if (const core::Value* wce = reply.get("writeConcernErrors"); wce && wce->is_array() && !wce->as_array().empty()) {
    throw BulkWriteError(e.message[0] ? e.message : "write concern error", static_cast<int>(e.code), std::move(result),
                         reply);
  }
  // Nothing in the reply describes single writes, as with a lost connection, so the general
  // mapping applies and the partial counts are not passed on.
  raise(e, reply);
}

core::BsonPtr bson_of(const core::Document& d) { return core::to_bson(d); }

// BSON represents an array as a document keyed by position: two stages become {"0": first, "1":
// second}. The driver's update calls take a bson_t and recognise a pipeline by this shape.
core::BsonPtr array_as_document(const core::Array& a) {
  core::BsonPtr b(bson_new());
  for (size_t i = 0; i < a.size(); ++i) core::append_value(b.get(), std::to_string(i), a[i]);
  return b;
}

// Zero means "not set" for skip, limit and batch_size; such fields are left out so that the
// server's defaults apply.
core::Document find_opts(const FindOptions& o) {
  core::Document d;
  if (o.projection) d.append("projection", *o.projection);
  if (o.sort) d.append("sort", *o.sort);
  if (o.skip) d.append("skip", o.skip);
  if (o.limit) d.append("limit", o.limit);
  if (o.batch_size) d.append("batchSize", o.batch_size);
  return d;
}

// The texts of uri that give its password away: the string itself, its user information and
// the password as written and decoded.
std::vector<std::string> uri_secrets(const std::string& uri) {
  // The list runs from the widest text to the narrowest. Replacing the password first would change
  // the message so that the full string no longer matched. User information u:p%40 gives the whole
  // string, then u:p%40, p%40 and p@.
  std::vector<std::string> out{uri};
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return out;
  auto start = scheme + 3;
  auto slash = uri.find('/', start);
  // The search runs backwards from the first slash after the scheme, so an @ in the database name
  // or options is not taken for the separator, and an unescaped @ in the password stays part of
  // the user information. Without a slash the whole string is searched.
  auto at = uri.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return out;
  std::string userinfo = uri.substr(start, at - start);
  out.push_back(userinfo);
  // The first colon ends the user name; later colons belong to the password.
  if (auto colon = userinfo.find(':'); colon != std::string::npos) {
    std::string pass = userinfo.substr(colon + 1);
    out.push_back(pass);
    // Decoding returns null on a malformed escape, and then just the written form is listed. The
    // decoded text is allocated by the driver and must go back through bson_free().
    if (char* dec = mongoc_uri_unescape(pass.c_str())) {
      out.emplace_back(dec);
      bson_free(dec);
    }
  }
  return out;
}

// Does the same replacement as log_handler, but on the list passed in, which hides the
// process-wide one of the same name; that is why no lock is taken. Empty entries are skipped
// because they would match forever.
std::string scrub(std::string msg, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t p; (p = msg.find(s)) != std::string::npos;) msg.replace(p, s.size(), "***");
  }
  return msg;
}

// Takes ownership of a null-terminated name list from the driver and frees it after converting the
// entries, so the caller must not touch names again.
std::vector<std::string> strv(char** names) {
  std::vector<std::string> out;
  for (char** p = names; p && *p; ++p) out.emplace_back(*p);
  bson_strfreev(names);
  return out;
}

// Reads a cursor to its end, holding the full result in memory. The driver's document is valid
// just until the next mongoc_cursor_next(), hence the conversion inside the loop.
std::vector<core::Document> drain(mongoc_cursor_t* cursor) {
  std::vector<core::Document> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(core::from_bson(doc));
  bson_error_t err;
  const bson_t* reply = nullptr;
  // mongoc_cursor_next() returns false both at the end and on failure, so without this check a
  // broken read would look like a short result. The reply belongs to the cursor and is converted
  // while the cursor is alive.
  if (mongoc_cursor_error_document(cursor, &err, &reply)) raise(err, reply ? core::from_bson(reply) : core::Document{});
  return out;
}

// Builds a name from fields and directions: {a: 1, b: -1} gives a_1_b_-1 and {title: "text"} gives
// title_text. A whole double keeps its decimal, so {a: 1.0} gives a_1.0 and not a_1. Key order
// matters, as it does for the index itself.
std::string index_name(const core::Document& keys) {
  std::string name;
  for (const auto& [k, v] : keys) {
    if (!name.empty()) name += "_";
    name += k + "_";
    if (v.is_integer()) name += std::to_string(v.integer());
    else if (v.is_string()) name += v.as_string();
    else if (v.is_double() && v.as_double() == static_cast<double>(static_cast<int64_t>(v.as_double())))
      name += std::to_string(static_cast<int64_t>(v.as_double())) + ".0";
    else name += v.is_double() ? std::to_string(v.as_double()) : v.type_name();
  }
  return name;
}

}  // namespace

// ---- Client ----------------------------------------------------------------------------------

Client::Client(const std::string& uri) : impl_(std::make_shared<Impl>()) {
  // The secrets are recorded before the driver starts or parses the string, so a message logged by
  // either step already passes through the replacement. The local list serves the exception text
  // below.
  auto secrets = uri_secrets(uri);
  for (const auto& s : secrets) remember_secret(s);
  init_driver();
  bson_error_t err;
  std::unique_ptr<mongoc_uri_t, UriDeleter> u(mongoc_uri_new_with_error(uri.c_str(), &err));
  // The driver's parse error can quote parts of the connection string, so it is scrubbed before it
  // goes into the exception.
  if (!u) throw Error("invalid MongoDB connection string: " + scrub(err.message, secrets));
  // The pool keeps its own copy of the parsed string, so u may be freed when the constructor ends.
  // No connection is made yet; an unreachable server shows up at the first operation.
  impl_->pool = mongoc_client_pool_new(u.get());
  if (!impl_->pool) throw Error("cannot create a MongoDB client from the connection string");
  // With version 2, errors reported by the server arrive in the MONGOC_ERROR_SERVER domain with
  // the server's own code. The switch in raise() depends on this to produce OperationFailure.
  mongoc_client_pool_set_error_api(impl_->pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_apm_callbacks_t* cb = mongoc_apm_callbacks_new();
  // The callback is a plain C function pointer, so the lambda captures nothing and finds its Impl
  // through the context. It runs once per command, so a find that needs two further batches counts
  // as three.
  mongoc_apm_set_command_started_cb(cb, [](const mongoc_apm_command_started_t* e) {
    static_cast<Impl*>(mongoc_apm_command_started_get_context(e))->commands.fetch_add(1, std::memory_order_relaxed);
  });
  // Must happen before the first client is popped. The driver copies the callback table, which is
  // why cb can be destroyed straight after.
  mongoc_client_pool_set_apm_callbacks(impl_->pool, cb, impl_.get());
  mongoc_apm_callbacks_destroy(cb);
}

int64_t Client::commands_sent() const { return impl_->commands.load(std::memory_order_relaxed); }

Database Client::database(std::string name) const { return Database(*this, std::move(name)); }

std::vector<std::string> Client::list_database_names() const {
  Pooled c(*this);
  bson_error_t err;
  char** names = mongoc_client_get_database_names_with_opts(c.get(), nullptr, &err);
  // Null signals failure; a server with nothing to list returns a non-null empty list.
  if (!names) raise(err);
  return strv(names);
}

void Client::drop_database(const std::string& name) const { database(name).drop(); }

// ---- Database --------------------------------------------------------------------------------

Database::Database(Client client, std::string name) : client_(std::move(client)), name_(std::move(name)) {}

Collection Database::collection(std::string name) const { return Collection(*this, std::move(name)); }

core::Document Database::run_command(const core::Document& command) const {
  Pooled c(client_);
  // Declared after the pooled client, so the database handle is destroyed before its client
  // returns to the pool, where another thread could take it.
  DbPtr db(mongoc_client_get_database(c.get(), name_.c_str()));
  auto cmd = bson_of(command);
  Reply reply;
  bson_error_t err;
  if (!mongoc_database_command_with_opts(db.get(), cmd.get(), nullptr, nullptr, reply.get(), &err))
    raise(err, reply.doc());
  return reply.doc();
}

std::vector<std::string> Database::list_collection_names(const core::Document& filter) const {
  Pooled c(client_);
  DbPtr db(mongoc_client_get_database(c.get(), name_.c_str()));
  core::Document opts;
  // The filter is nested under its own key in the options; an empty one is left out and all
  // collections are listed.
  if (!filter.empty()) opts.append("filter", filter);
  auto o = bson_of(opts);
  bson_error_t err;
  char** names = mongoc_database_get_collection_names_with_opts(db.get(), o.get(), &err);
  if (!names) raise(err);
  return strv(names);
}

Collection Database::create_collection(std::string name, const core::Document& options) const {
  Pooled c(client_);
  DbPtr db(mongoc_client_get_database(c.get(), name_.c_str()));
  auto o = bson_of(options);
  bson_error_t err;
  CollPtr coll(mongoc_database_create_collection(db.get(), name.c_str(), o.get(), &err));
  if (!coll) raise(err);
  // The driver's handle is released on return. The Collection handed back holds names and takes a
  // pooled client anew for each operation.
  return Collection(*this, std::move(name));
}

void Database::create_view(const std::string& name, const std::string& view_on, const core::Array& pipeline) const {
  core::Document cmd;
  // The order matters: the server takes the first key of a command document as the command's name,
  // so "create" has to lead.
  cmd.append("create", name).append("viewOn", view_on).append("pipeline", pipeline);
  run_command(cmd);
}

void Database::drop() const {
  Pooled c(client_);
  DbPtr db(mongoc_client_get_database(c.get(), name_.c_str()));
  bson_error_t err;
  if (!mongoc_database_drop_with_opts(db.get(), nullptr, &err)) raise(err);
}

// ---- Collection ------------------------------------------------------------------------------

namespace {

// A collection handle on a pooled client, with the write options of this handle.
struct CollOp {
  // client must stay before coll: the constructor uses it to open the collection, and on
  // destruction the collection handle is freed before the client goes back to the pool.
  Pooled client;
  CollPtr coll;
  CollOp(const Client& c, const std::string& db, const std::string& name)
      : client(c), coll(mongoc_client_get_collection(client.get(), db.c_str(), name.c_str())) {}
  mongoc_collection_t* get() const { return coll.get(); }
};

// Adds the handle's journal setting to the given options. With journal true and {ordered: false}
// the result is {ordered: false, writeConcern: {j: true}}. An unset journal adds nothing and
// leaves the connection's write concern in force, whereas false is sent explicitly.
core::BsonPtr write_opts(const std::optional<bool>& journal, core::Document extra = {}) {
  auto b = bson_of(extra);
  if (journal) {
    std::unique_ptr<mongoc_write_concern_t, WcDeleter> wc(mongoc_write_concern_new());
    mongoc_write_concern_set_journal(wc.get(), *journal);
    mongoc_write_concern_append(wc.get(), b.get());
  }
  return b;
}

UpdateResult update_result(const core::Document& r) {
  UpdateResult out;
  out.matched = int_field(r, "matchedCount");
  out.modified = int_field(r, "modifiedCount");
  // The server reports this id just when an upsert inserted a document; otherwise upserted_id
  // keeps its initial state.
  if (const core::Value* id = r.get("upsertedId")) out.upserted_id = *id;
  return out;
}

// Counts a write that can change stored documents as it starts and again as it ends (Collection::changes()).
class Changing {
 public:
  // One write moves the counter by two. Say it stands at 4: the start makes it 5, a reader that
  // notes 5 may still see the old documents, and the end makes it 6, which tells that reader its
  // data may be stale. Counting at one end alone would miss such an overlap.
  explicit Changing(const Collection& c)
      : impl_(*c.database().client().impl()), ns_(c.database().name() + "." + c.name()) {
    impl_.count_change(ns_);
  }
  // Also runs when the write throws, since a failed write may have changed some documents. The
  // entry exists since the constructor, so no new one is inserted here.
  ~Changing() { impl_.count_change(ns_); }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;

 private:
  Client::Impl& impl_;
  std::string ns_;
};

using UpdateFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, const bson_t*, bson_t*, bson_error_t*);

}  // namespace

Collection::Collection(Database db, std::string name) : db_(std::move(db)), name_(std::move(name)) {}

// Returns a changed copy and leaves this handle as it was, so handles with different journal
// settings can be used side by side.
Collection Collection::with_journal(bool journal) const {
  Collection c = *this;
  c.journal_ = journal;
  return c;
}

std::vector<core::Document> Collection::find(const core::Document& filter, const FindOptions& opts) const {
  CollOp op(db_.client(), db_.name(), name_);
  auto f = bson_of(filter);
  auto o = bson_of(find_opts(opts));
  // The driver returns a cursor even when the query is bad or no server answers; the error comes
  // out of drain(). The cursor is declared after op and so is destroyed before its client is
  // returned.
  CursorPtr cursor(mongoc_collection_find_with_opts(op.get(), f.get(), o.get(), nullptr));
  return drain(cursor.get());
}

void Collection::for_each(const core::Document& filter, const FindOptions& opts,
                          const std::function<void(const core::Document&)>& fn) const {
  // The pooled client stays taken until the last document is handled, so an operation that fn runs
  // on the same Client needs a second one. If fn throws, unwinding closes the cursor and returns
  // the client.
  CollOp op(db_.client(), db_.name(), name_);
  auto f = bson_of(filter);
  auto o = bson_of(find_opts(opts));
  CursorPtr cursor(mongoc_collection_find_with_opts(op.get(), f.get(), o.get(), nullptr));
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) fn(core::from_bson(doc));
  bson_error_t err;
  const bson_t* reply = nullptr;
  // By this point fn may already have handled some documents, so an exception here does not mean
  // that none were delivered.
  if (mongoc_cursor_error_document(cursor.get(), &err, &reply))
    raise(err, reply ? core::from_bson(reply) : core::Document{});
}

std::optional<core::Document> Collection::find_one(const core::Document& filter, const FindOptions& opts) const {
  FindOptions one = opts;
  // Limit and batch size override the caller's values, with 0 dropping batchSize from the options.
  // Sort, skip and projection still apply and decide which document comes back.
  one.limit = 1;
  one.batch_size = 0;
  auto docs = find(filter, one);
  if (docs.empty()) return std::nullopt;
  return std::move(docs.front());
}

core::Value Collection::insert_one(const core::Document& doc) const {
  // Points at the caller's document unless an id has to be added, which saves a copy. with_id
  // lives at function scope so the pointer stays valid for the conversion below.
  const core::Document* to_send = &doc;
  core::Document with_id;
  core::Value id;
  if (const core::Value* existing = doc.get("_id")) {
    id = *existing;
  } else {
    // The id is made here and not by the server, so it can be returned without reading anything
    // back. It is appended first, the position the server gives _id in stored documents.
    id = core::ObjectId::generate();
    with_id.append("_id", id);
    for (const auto& [k, v] : doc) with_id.append(k, v);
    to_send = &with_id;
  }
  CollOp op(db_.client(), db_.name(), name_);
  auto d = bson_of(*to_send);
  auto o = write_opts(journal_);
  Reply reply;
  bson_error_t err;
  if (!mongoc_collection_insert_one(op.get(), d.get(), o.get(), reply.get(), &err)) raise(err, reply.doc());
  return id;
}

InsertManyResult Collection::insert_many(const std::vector<core::Document>& docs, bool ordered) const {
  InsertManyResult out;
  // The driver refuses an empty insert, so an empty input returns zero counts without contacting
  // the server.
  if (docs.empty()) return out;
  std::vector<core::BsonPtr> bsons;
  // Borrowed pointers for the driver's array interface; bsons owns the documents and has to
  // outlive the call.
  std::vector<const bson_t*> ptrs;
  bsons.reserve(docs.size());
  ptrs.reserve(docs.size());
  out.inserted_ids.reserve(docs.size());
  for (const auto& doc : docs) {
    if (const core::Value* existing = doc.get("_id")) {
      // Ids are recorded in input order, so inserted_ids[i] belongs to docs[i]. They are collected
      // before sending and reach the caller just on success.
      out.inserted_ids.push_back(*existing);
      bsons.push_back(bson_of(doc));
    } else {
      core::Value id = core::ObjectId::generate();
      core::Document with_id;
      with_id.append("_id", id);
      for (const auto& [k, v] : doc) with_id.append(k, v);
      out.inserted_ids.push_back(id);
      bsons.push_back(bson_of(with_id));
    }
    ptrs.push_back(bsons.back().get());
  }
  core::Document extra;
  // Ordered stops at the first refused document, unordered tries the rest. With three documents
  // and a duplicate key in the second, ordered inserts 1 and unordered inserts 2.
  extra.append("ordered", ordered);
  auto o = write_opts(journal_, extra);
  CollOp op(db_.client(), db_.name(), name_);
  Reply reply;
  bson_error_t err;
  bool ok = mongoc_collection_insert_many(op.get(), ptrs.data(), ptrs.size(), o.get(), reply.get(), &err);
  core::Document r = reply.doc();
  // Read before the result is checked, because a failed call can still have inserted documents and
  // the exception carries that count.
  out.inserted = int_field(r, "insertedCount");
  if (!ok) {
    BulkResult br;
    br.inserted = out.inserted;
    raise_bulk(err, r, std::move(br));
  }
  return out;
}

namespace {

UpdateResult do_update(const Collection& c, const std::optional<bool>& journal, UpdateFn fn,
                       const core::Document& filter, const bson_t* update, bool upsert) {
  // Declared first and so destroyed last: the closing count comes after the driver call has
  // finished, on success and on exceptions alike.
  Changing changing(c);
  CollOp op(c.database().client(), c.database().name(), c.name());
  auto f = bson_of(filter);
  core::Document extra;
  if (upsert) extra.append("upsert", true);
  auto o = write_opts(journal, extra);
  Reply reply;
  bson_error_t err;
  // The three driver functions used with this helper share one signature, so fn picks the
  // operation. update is borrowed from the caller, whose BSON stays alive during the call.
  if (!fn(op.get(), f.get(), update, o.get(), reply.get(), &err)) raise(err, reply.doc());
  return update_result(reply.doc());
}

}  // namespace

UpdateResult Collection::update_one(const core::Document& filter, const core::Document& update, bool upsert) const {
  auto u = bson_of(update);
  return do_update(*this, journal_, mongoc_collection_update_one, filter, u.get(), upsert);
}
UpdateResult Collection::update_one(const core::Document& filter, const core::Array& pipeline, bool upsert) const {
  // Pipeline updates differ from the plain ones just in how the BSON is built; the same driver
  // function handles both.
  auto u = array_as_document(pipeline);
  return do_update(*this, journal_, mongoc_collection_update_one, filter, u.get(), upsert);
}
UpdateResult Collection::update_many(const core::Document& filter, const core::Document& update, bool upsert) const {
  auto u = bson_of(update);
  return do_update(*this, journal_, mongoc_collection_update_many, filter, u.get(), upsert);
}
UpdateResult Collection::update_many(const core::Document& filter, const core::Array& pipeline, bool upsert) const {
  auto u = array_as_document(pipeline);
  return do_update(*this, journal_, mongoc_collection_update_many, filter, u.get(), upsert);
}
UpdateResult Collection::replace_one(const core::Document& filter, const core::Document& replacement,
                                     bool upsert) const {
  // The driver refuses a replacement with operator keys such as $set before sending it, and that
  // surfaces as a plain Error.
  auto u = bson_of(replacement);
  return do_update(*this, journal_, mongoc_collection_replace_one, filter, u.get(), upsert);
}

int64_t Collection::delete_one(const core::Document& filter) const {
  Changing changing(*this);
  CollOp op(db_.client(), db_.name(), name_);
  auto f = bson_of(filter);
  auto o = write_opts(journal_);
  Reply reply;
  bson_error_t err;
  if (!mongoc_collection_delete_one(op.get(), f.get(), o.get(), reply.get(), &err)) raise(err, reply.doc());
  // A filter that matches nothing gives 0 and is not an error.
  return int_field(reply.doc(), "deletedCount");
}

int64_t Collection::delete_many(const core::Document& filter) const {
  Changing changing(*this);
  CollOp op(db_.client(), db_.name(), name_);
  // An empty filter matches the whole collection, so it removes all documents but, unlike drop(),
  // keeps the collection and its indexes.
  auto f = bson_of(filter);
  auto o = write_opts(journal_);
  Reply reply;
  bson_error_t err;
  if (!mongoc_collection_delete_many(op.get(), f.get(), o.get(), reply.get(), &err)) raise(err, reply.doc());
  return int_field(reply.doc(), "deletedCount");
}

namespace {

std::optional<core::Document> find_and_modify(const Collection& c, const std::optional<bool>& journal,
                                              const core::Document& filter, const core::Document* update,
                                              const FindAndModifyOptions& opts) {
  Changing changing(c);
  std::unique_ptr<mongoc_find_and_modify_opts_t, FamDeleter> fam(mongoc_find_and_modify_opts_new());
  core::BsonPtr sort, fields, upd;
  // When several documents match, the sort decides which single one is changed or removed.
  if (opts.sort) {
    sort = bson_of(*opts.sort);
    mongoc_find_and_modify_opts_set_sort(fam.get(), sort.get());
  }
  if (opts.projection) {
    fields = bson_of(*opts.projection);
    mongoc_find_and_modify_opts_set_fields(fam.get(), fields.get());
  }
  int flags = MONGOC_FIND_AND_MODIFY_NONE;
  // A null update selects removal. Upsert and return_new are read just in the update branch
  // because the server rejects them together with a remove.
  if (update) {
    upd = bson_of(*update);
    mongoc_find_and_modify_opts_set_update(fam.get(), upd.get());
    if (opts.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
    if (opts.return_new) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
  } else {
    flags |= MONGOC_FIND_AND_MODIFY_REMOVE;
  }
  mongoc_find_and_modify_opts_set_flags(fam.get(), static_cast<mongoc_find_and_modify_flags_t>(flags));
  // This driver call has no separate options argument, so the write concern is appended to the
  // command through fam.
  auto extra = write_opts(journal);
  mongoc_find_and_modify_opts_append(fam.get(), extra.get());
  CollOp op(c.database().client(), c.database().name(), c.name());
  auto f = bson_of(filter);
  Reply reply;
  bson_error_t err;
  if (!mongoc_collection_find_and_modify_with_opts(op.get(), f.get(), fam.get(), reply.get(), &err))
    raise(err, reply.doc());
  core::Document r = reply.doc();
  const core::Value* v = r.get("value");
  // The value is null when nothing matched, but also when an upsert inserted a document and the
  // old version was asked for. An empty result therefore does not prove that nothing was written.
  if (!v || !v->is_document()) return std::nullopt;
  return v->as_document();
}

}  // namespace

std::optional<core::Document> Collection::find_one_and_update(const core::Document& filter,
                                                              const core::Document& update,
                                                              const FindAndModifyOptions& opts) const {
  return find_and_modify(*this, journal_, filter, &update, opts);
}

std::optional<core::Document> Collection::find_one_and_delete(const core::Document& filter,
                                                              const FindAndModifyOptions& opts) const {
  return find_and_modify(*this, journal_, filter, nullptr, opts);
}

int64_t Collection::count_documents(const core::Document& filter, int64_t skip, int64_t limit) const {
  CollOp op(db_.client(), db_.name(), name_);
  auto f = bson_of(filter);
  core::Document opts;
  // Zero values are left out because the count runs as an aggregation, where a limit of 0 is an
  // error. With 10 matches, skip 8 and limit 3 the result is 2.
  if (skip) opts.append("skip", skip);
  if (limit) opts.append("limit", limit);
  auto o = bson_of(opts);
  Reply reply;
  bson_error_t err;
  int64_t n = mongoc_collection_count_documents(op.get(), f.get(), o.get(), nullptr, reply.get(), &err);
  // The driver returns -1 on failure; 0 is a valid count.
  if (n < 0) raise(err, reply.doc());
  return n;
}

int64_t Collection::estimated_document_count() const {
  CollOp op(db_.client(), db_.name(), name_);
  Reply reply;
  bson_error_t err;
  // Answered from collection metadata, without reading documents. It is quicker than
  // count_documents() but takes no filter and may be off, for example after an unclean shutdown.
  int64_t n = mongoc_collection_estimated_document_count(op.get(), nullptr, nullptr, reply.get(), &err);
  if (n < 0) raise(err, reply.doc());
  return n;
}

std::vector<core::Document> Collection::aggregate(const core::Array& pipeline, bool allow_disk_use,
                                                  int32_t batch_size) const {
  core::Document p;
  p.append("pipeline", pipeline);
  core::Document opts;
  if (allow_disk_use) opts.append("allowDiskUse", true);
  if (batch_size) opts.append("batchSize", batch_size);
  auto pb = bson_of(p);
  auto ob = bson_of(opts);
  CollOp op(db_.client(), db_.name(), name_);
  // As with find, a rejected pipeline still yields a cursor, and drain() raises its error.
  CursorPtr cursor(mongoc_collection_aggregate(op.get(), MONGOC_QUERY_NONE, pb.get(), ob.get(), nullptr));
  return drain(cursor.get());
}

core::Array Collection::distinct(const std::string& field, const core::Document& filter) const {
  core::Document cmd;
  // The command name must be the first key. The values come back inside one reply document, so the
  // result has to fit MongoDB's 16 MB document limit.
  cmd.append("distinct", name_).append("key", field).append("query", filter);
  auto cb = bson_of(cmd);
  CollOp op(db_.client(), db_.name(), name_);
  Reply reply;
  bson_error_t err;
  if (!mongoc_collection_read_command_with_opts(op.get(), cb.get(), nullptr, nullptr, reply.get(), &err))
    raise(err, reply.doc());
  core::Document r = reply.doc();
  const core::Value* v = r.get("values");
  if (!v || !v->is_array()) return {};
  return v->as_array();
}

void Collection::drop() const {
  Changing changing(*this);
  CollOp op(db_.client(), db_.name(), name_);
  auto o = write_opts(journal_);
  bson_error_t err;
  // Success leaves at once; the code below sorts out which failures count as done.
  if (mongoc_collection_drop_with_opts(op.get(), o.get(), &err)) return;
  // A collection that is not there is already dropped.
  if (err.code == 26 || std::string_view(err.message).find("ns not found") != std::string_view::npos) return;
  raise(err);
}

std::string Collection::create_index(const core::Document& keys, const core::Document& options) const {
  core::Document index;
  index.append("key", keys);
  std::string name;
  // A name given by the caller wins and reaches the index with the other options below. Otherwise
  // one is derived, since the server requires a name: keys {ts: -1} with {unique: true} become
  // {key: {ts: -1}, name: "ts_-1", unique: true}.
  if (const core::Value* n = options.get("name"); n && n->is_string()) {
    name = n->as_string();
  } else {
    name = index_name(keys);
    index.append("name", name);
  }
  for (const auto& [k, v] : options) index.append(k, v);
  core::Document cmd;
  cmd.append("createIndexes", name_).append("indexes", core::Array{core::Value(index)});
  auto cb = bson_of(cmd);
  // Sent as a write command so that the handle's journal setting applies to the index build too.
  auto o = write_opts(journal_);
  CollOp op(db_.client(), db_.name(), name_);
  Reply reply;
  bson_error_t err;
  if (!mongoc_collection_write_command_with_opts(op.get(), cb.get(), o.get(), reply.get(), &err))
    raise(err, reply.doc());
  return name;
}

Bulk Collection::bulk(bool ordered) const { return Bulk(*this, ordered); }

int64_t Collection::changes() const {
  Client::Impl& impl = *db_.client().impl();
  std::lock_guard lk(impl.changes_mu);
  // The key must be built exactly as in Changing, or the lookup misses. A collection without
  // counted writes reports 0. The counter covers this Client and its copies, not other processes,
  // and inserts do not move it.
  auto it = impl.changes.find(db_.name() + "." + name_);
  return it == impl.changes.end() ? 0 : it->second;
}

// ---- Bulk ------------------------------------------------------------------------------------

Bulk& Bulk::insert_one(core::Document doc) {
  // The queueing methods send nothing; they store operations in call order until execute(). The
  // first document slot holds the insert or the filter, the second the update or replacement, and
  // kind tells them apart.
  ops_.push_back({Kind::Insert, std::move(doc), {}, false});
  return *this;
}
Bulk& Bulk::update_one(core::Document filter, core::Document update, bool upsert) {
  ops_.push_back({Kind::UpdateOne, std::move(filter), std::move(update), upsert});
  return *this;
}
Bulk& Bulk::update_many(core::Document filter, core::Document update, bool upsert) {
  ops_.push_back({Kind::UpdateMany, std::move(filter), std::move(update), upsert});
  return *this;
}
Bulk& Bulk::replace_one(core::Document filter, core::Document replacement, bool upsert) {
  ops_.push_back({Kind::ReplaceOne, std::move(filter), std::move(replacement), upsert});
  return *this;
}
Bulk& Bulk::delete_one(core::Document filter) {
  ops_.push_back({Kind::DeleteOne, std::move(filter), {}, false});
  return *this;
}
Bulk& Bulk::delete_many(core::Document filter) {
  ops_.push_back({Kind::DeleteMany, std::move(filter), {}, false});
  return *this;
}

BulkResult Bulk::execute() {
  BulkResult result;
  if (ops_.empty()) return result;
  // Taking the queue out up front leaves this Bulk empty and reusable, even if execution throws; a
  // second execute() will not resend these operations. clear() is there because a moved-from
  // vector has no guaranteed content.
  std::vector<Op> ops = std::move(ops_);
  ops_.clear();
  std::optional<Changing> changing;
  // A batch of pure inserts alters no stored document and is not counted. One update, replace or
  // delete is enough to count the whole batch, once at the start and once at the end.
  if (std::any_of(ops.begin(), ops.end(), [](const Op& w) { return w.kind != Kind::Insert; })) changing.emplace(coll_);

  core::Document extra;
  extra.append("ordered", ordered_);
  auto o = write_opts(coll_.journal_, extra);
  CollOp op(coll_.database().client(), coll_.database().name(), coll_.name());
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(op.get(), o.get()));
  core::Document upsert_doc;
  upsert_doc.append("upsert", true);
  // Built once and shared by the operations that ask for an upsert; the others pass null options.
  auto upsert_opts = bson_of(upsert_doc);
  bson_error_t err;
  for (const auto& w : ops) {
    auto a = bson_of(w.a);
    const bson_t* wopts = w.upsert ? upsert_opts.get() : nullptr;
    bool ok = true;
    switch (w.kind) {
      case Kind::Insert:
        ok = mongoc_bulk_operation_insert_with_opts(bulk.get(), a.get(), nullptr, &err);
        break;
      case Kind::UpdateOne:
        // The temporary BSON for w.b lives until the call returns, which is long enough because
        // the driver copies the operation into its own batch.
        ok = mongoc_bulk_operation_update_one_with_opts(bulk.get(), a.get(), bson_of(w.b).get(), wopts, &err);
        break;
      case Kind::UpdateMany:
        ok = mongoc_bulk_operation_update_many_with_opts(bulk.get(), a.get(), bson_of(w.b).get(), wopts, &err);
        break;
      case Kind::ReplaceOne:
        ok = mongoc_bulk_operation_replace_one_with_opts(bulk.get(), a.get(), bson_of(w.b).get(), wopts, &err);
        break;
      case Kind::DeleteOne:
        ok = mongoc_bulk_operation_remove_one_with_opts(bulk.get(), a.get(), nullptr, &err);
        break;
      case Kind::DeleteMany:
        ok = mongoc_bulk_operation_remove_many_with_opts(bulk.get(), a.get(), nullptr, &err);
        break;
    }
    // The driver checks each operation as it is added. A refusal leaves before anything was sent,
    // so none of the batch has been applied.
    if (!ok) raise(err);
  }
  Reply reply;
  uint32_t ok = mongoc_bulk_operation_execute(bulk.get(), reply.get(), &err);
  core::Document r = reply.doc();
  // The counts are read before ok is examined, so a batch that failed halfway reports what it did
  // through the exception.
  result.inserted = int_field(r, "nInserted");
  result.matched = int_field(r, "nMatched");
  result.modified = int_field(r, "nModified");
  result.deleted = int_field(r, "nRemoved");
  result.upserted = int_field(r, "nUpserted");
  if (const core::Value* ups = r.get("upserted"); ups && ups->is_array()) {
    for (const auto& u : ups->as_array()) {
      if (!u.is_document()) continue;
      const auto& d = u.as_document();
      const core::Value* id = d.get("_id");
      // Pairs the position of the operation in the batch with the id it created. If the third
      // queued operation upserted, the entry has index 2.
      result.upserted_ids.emplace_back(static_cast<size_t>(int_field(d, "index")), id ? *id : core::Value());
    }
  }
  // The driver returns 0 on failure and the id of the server used otherwise, so the value serves
  // as a truth test and not as a count.
  if (!ok) raise_bulk(err, r, std::move(result));
  return result;
}

}  // namespace core::mongo
