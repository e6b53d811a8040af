/*
 * Runs Redis commands over pooled hiredis connections and turns the replies into plain values. The
 * typed methods build an argument vector and pass it to command, which borrows a connection, makes
 * one round trip, converts the reply and gives the connection back. A pipeline does the same with
 * one connection for the whole batch. The mutex guards just the idle list, so network traffic runs
 * outside the lock. Failures are thrown as Error, with true as second argument for connection
 * trouble and false otherwise.
 */
#include "core/redis/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <mutex>

namespace core::redis {
namespace {

// Closes the socket as well as freeing the context, so letting a ContextPtr go is how a broken
// connection is discarded.
struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// Frees nested elements too, so only a top-level reply may be owned this way.
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec 500 * 1000 =
// 500000.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// A reply as our type; error replies (also nested ones) become the first error text.
Reply convert(const redisReply* r, std::string* error) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      out.type = Reply::Type::Nil;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::Bytes;
      // Copying by length keeps zero bytes inside a value, and the copy outlives the hiredis
      // reply.
      out.bytes.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.bytes.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      // The caller's string is shared by the whole tree, and by all replies of a pipeline, so a
      // later error must not overwrite the first. Nil takes the failed element's place, which
      // keeps array positions intact.
      if (error->empty()) error->assign(r->str, r->len);
      out.type = Reply::Type::Nil;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i], error));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

std::string str(std::string_view s) { return std::string(s); }

}  // namespace

// The options are filled in by the Pool constructors and only read afterwards, so they need no
// lock. A connection in use is owned by the running call and is absent from the idle list.
struct Pool::Impl {
  Options opts;
  std::mutex mu;
  std::vector<ContextPtr> idle;

  std::string where() const { return opts.host + ":" + std::to_string(opts.port); }

  // Sends argv and reads one reply; a transport failure throws and leaves c unusable.
  ReplyPtr round_trip(redisContext* c, const std::vector<std::string>& argv) {
    // These point into argv, which must stay unchanged until the command is formatted. Explicit
    // lengths let arguments hold spaces or zero bytes without quoting.
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (const auto& a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* raw = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    // Null means the connection failed. An error answered by the server is a normal reply here, so
    // callers check its type.
    if (!raw) throw transport_error(c);
    return ReplyPtr(raw);
  }

  // Reads the text out of the context, so it must run before the context is freed.
  Error transport_error(redisContext* c) const {
    std::string why = c && c->errstr[0] ? c->errstr : "connection failed";
    return Error("redis " + where() + ": " + why, true);
  }

  ContextPtr connect() {
    ContextPtr c(redisConnectWithTimeout(opts.host.c_str(), opts.port, to_timeval(opts.connect_timeout)));
    if (!c) throw Error("redis " + where() + ": cannot allocate a connection", true);
    // A failed connect usually still returns a context, which carries the reason; the owning
    // pointer frees it on each throw below.
    if (c->err) throw transport_error(c.get());
    if (redisSetTimeout(c.get(), to_timeval(opts.command_timeout)) != REDIS_OK) throw transport_error(c.get());
    redisEnableKeepAlive(c.get());
    if (!opts.password.empty()) {
      ReplyPtr r = round_trip(c.get(), {"AUTH", opts.password});
      // The reply text of a refused AUTH names no secret; keep only the server's words.
      if (r->type == REDIS_REPLY_ERROR)
        throw Error("redis " + where() + ": AUTH refused: " + std::string(r->str, r->len), false);
    }
    // A new connection starts on database 0, so SELECT is needed only for others. It follows AUTH
    // because a password-protected server refuses it before that.
    if (opts.db != 0) {
      ReplyPtr r = round_trip(c.get(), {"SELECT", std::to_string(opts.db)});
      if (r->type == REDIS_REPLY_ERROR) throw Error("redis " + where() + ": " + std::string(r->str, r->len), false);
    }
    return c;
  }

  // An idle connection whose socket has nothing to read (a closed peer shows as readable).
  ContextPtr take() {
    for (;;) {
      ContextPtr c;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
      }
      // Polls with zero timeout and outside the lock, so it never waits. Readable data on an idle
      // connection means a closed peer or a stray reply that the next command would take for its
      // own.
      pollfd p{c->fd, POLLIN, 0};
      int n = ::poll(&p, 1, 0);
      if (n == 0) return c;  // healthy; otherwise drop it and look further
    }
    // Reached only when the idle list has run out; connecting without the lock keeps a slow server
    // from blocking other threads.
    return connect();
  }

  // The limit caps idle connections, not open ones; a surplus connection is closed when c goes out
  // of scope.
  void give_back(ContextPtr c) {
    std::lock_guard lock(mu);
    if (idle.size() < opts.max_idle) idle.push_back(std::move(c));
  }

  Reply run(const std::vector<std::string>& argv) {
    if (argv.empty()) throw Error("redis: empty command", false);
    ContextPtr c = take();
    ReplyPtr r = round_trip(c.get(), argv);  // on a throw, c is dropped
    std::string error;
    Reply out = convert(r.get(), &error);
    // A server error leaves the connection in step, so it goes back to the pool before the error
    // is thrown.
    give_back(std::move(c));
    if (!error.empty()) throw Error("redis " + argv[0] + ": " + error, false);
    return out;
  }

  // Queues all commands first, then reads the replies in the same order. One error reply makes the
  // whole call throw, though the other commands may have taken effect.
  std::vector<Reply> run_pipeline(const std::vector<std::vector<std::string>>& cmds) {
    std::vector<Reply> out;
    if (cmds.empty()) return out;
    ContextPtr c = take();
    for (const auto& argv : cmds) {
      std::vector<const char*> ptrs;
      std::vector<size_t> lens;
      for (const auto& a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
      }
      // Formats the command into the context's output buffer, so the pointer arrays may end with
      // this pass.
      if (redisAppendCommandArgv(c.get(), static_cast<int>(argv.size()), ptrs.data(), lens.data()) != REDIS_OK)
        throw transport_error(c.get());
    }
    std::string error;
    for (size_t i = 0; i < cmds.size(); ++i) {
      void* raw = nullptr;
      // The first call also sends the buffered commands. Every reply must be read before the
      // connection is given back; a throw drops it with the rest unread.
      if (redisGetReply(c.get(), &raw) != REDIS_OK || !raw) throw transport_error(c.get());
      ReplyPtr r(static_cast<redisReply*>(raw));
      out.push_back(convert(r.get(), &error));
    }
    give_back(std::move(c));
    if (!error.empty()) throw Error("redis pipeline: " + error, false);
    return out;
  }
};

// Opens no connection; the first command does, so a wrong host or password shows up there.
Pool::Pool(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

Pool::Pool(std::string host, int port, std::string password, int db) : impl_(std::make_unique<Impl>()) {
  impl_->opts.host = std::move(host);
  impl_->opts.port = port;
  impl_->opts.password = std::move(password);
  impl_->opts.db = db;
}

Pool::~Pool() = default;

const std::string& Pool::host() const { return impl_->opts.host; }
int Pool::port() const { return impl_->opts.port; }
int Pool::db() const { return impl_->opts.db; }

Reply Pool::command(const std::vector<std::string>& argv) { return impl_->run(argv); }

std::vector<Reply> Pool::pipeline(const std::vector<std::vector<std::string>>& commands) {
  return impl_->run_pipeline(commands);
}

namespace {

// Keeps a missing value (nullopt) apart from an empty string that is stored.
std::optional<std::string> bytes_or_nil(const Reply& r) {
  if (r.is_nil()) return std::nullopt;
  return r.bytes;
}

std::vector<std::string> bytes_list(const Reply& r) {
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (const auto& e : r.elements) out.push_back(e.bytes);
  return out;
}

}  // namespace

std::optional<std::string> Pool::get(std::string_view key) { return bytes_or_nil(command({"GET", str(key)})); }

// Without ex, a plain SET also removes an expiry the key already had.
void Pool::set(std::string_view key, std::string_view value, std::optional<std::chrono::seconds> ex) {
  if (ex) command({"SET", str(key), str(value), "EX", std::to_string(ex->count())});
  else command({"SET", str(key), str(value)});
}

// The server answers nil when the key exists, hence false. NX and EX travel in one command, so a
// key can't be left behind without its expiry.
bool Pool::set_nx(std::string_view key, std::string_view value, std::optional<std::chrono::seconds> ex) {
  Reply r = ex ? command({"SET", str(key), str(value), "NX", "EX", std::to_string(ex->count())})
               : command({"SET", str(key), str(value), "NX"});
  return !r.is_nil();
}

int64_t Pool::del(std::string_view key) { return command({"DEL", str(key)}).integer; }

int64_t Pool::del(const std::vector<std::string>& keys) {
  // DEL without keys is an error on the server, so an empty list is answered here.
  if (keys.empty()) return 0;
  std::vector<std::string> argv{"DEL"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return command(argv).integer;
}

bool Pool::exists(std::string_view key) { return command({"EXISTS", str(key)}).integer > 0; }
bool Pool::expire(std::string_view key, std::chrono::seconds ttl) {
  return command({"EXPIRE", str(key), std::to_string(ttl.count())}).integer == 1;
}
// Negative results are markers: -1 for a key without expiry, -2 for a missing key.
int64_t Pool::ttl(std::string_view key) { return command({"TTL", str(key)}).integer; }
int64_t Pool::incr(std::string_view key) { return command({"INCR", str(key)}).integer; }

// KEYS walks the whole keyspace in one blocking step; scan spreads that work over many commands.
std::vector<std::string> Pool::keys(std::string_view pattern) { return bytes_list(command({"KEYS", str(pattern)})); }

std::vector<std::string> Pool::scan(std::string_view pattern, int64_t count) {
  std::vector<std::string> out;
  std::string cursor = "0";
  // Cursor "0" both starts and ends the walk, hence the check after the body. An empty page
  // doesn't end it, count is only a hint for the page size, and a key may be returned more than
  // once.
  do {
    Reply r = command({"SCAN", cursor, "MATCH", str(pattern), "COUNT", std::to_string(count)});
    if (r.type != Reply::Type::Array || r.elements.size() != 2) throw Error("redis SCAN: unexpected reply", false);
    cursor = r.elements[0].bytes;
    for (const auto& e : r.elements[1].elements) out.push_back(e.bytes);
  } while (cursor != "0");
  return out;
}

void Pool::flushdb() { command({"FLUSHDB"}); }
std::string Pool::ping() { return command({"PING"}).bytes; }

// Counts newly added fields, so overwriting an existing one gives 0.
int64_t Pool::hset(std::string_view key, std::string_view field, std::string_view value) {
  return command({"HSET", str(key), str(field), str(value)}).integer;
}
std::optional<std::string> Pool::hget(std::string_view key, std::string_view field) {
  return bytes_or_nil(command({"HGET", str(key), str(field)}));
}
std::vector<std::pair<std::string, std::string>> Pool::hgetall(std::string_view key) {
  Reply r = command({"HGETALL", str(key)});
  std::vector<std::pair<std::string, std::string>> out;
  // The reply is flat, field then value: four elements give the pairs (0, 1) and (2, 3).
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) out.emplace_back(r.elements[i].bytes, r.elements[i + 1].bytes);
  return out;
}
int64_t Pool::hdel(std::string_view key, std::string_view field) {
  return command({"HDEL", str(key), str(field)}).integer;
}

int64_t Pool::lpush(std::string_view key, std::string_view value) {
  return command({"LPUSH", str(key), str(value)}).integer;
}
int64_t Pool::rpush(std::string_view key, std::string_view value) {
  return command({"RPUSH", str(key), str(value)}).integer;
}
// Both ends are inclusive and negative indexes count from the tail, so 0 and -1 give the whole
// list.
std::vector<std::string> Pool::lrange(std::string_view key, int64_t start, int64_t stop) {
  return bytes_list(command({"LRANGE", str(key), std::to_string(start), std::to_string(stop)}));
}
std::optional<std::string> Pool::lpop(std::string_view key) { return bytes_or_nil(command({"LPOP", str(key)})); }
std::optional<std::string> Pool::rpop(std::string_view key) { return bytes_or_nil(command({"RPOP", str(key)})); }
int64_t Pool::llen(std::string_view key) { return command({"LLEN", str(key)}).integer; }

// Gives 1 for a new member and 0 for one already in the set.
int64_t Pool::sadd(std::string_view key, std::string_view member) {
  return command({"SADD", str(key), str(member)}).integer;
}
int64_t Pool::srem(std::string_view key, std::string_view member) {
  return command({"SREM", str(key), str(member)}).integer;
}
bool Pool::sismember(std::string_view key, std::string_view member) {
  return command({"SISMEMBER", str(key), str(member)}).integer == 1;
}
std::vector<std::string> Pool::smembers(std::string_view key) { return bytes_list(command({"SMEMBERS", str(key)})); }

}  // namespace core::redis
