#pragma once
// A thread-safe Redis client over hiredis: a pool of connections shared by every thread of a
// process. Creating a Pool contacts no server; each call takes an idle connection (or opens one),
// runs, and gives it back. A connection that failed is dropped, so the next call connects again
// after a server restart. Replies are bytes (std::string), never decoded. Errors reach the caller
// as core::redis::Error; the password never appears in an error text or a log.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::redis {

class Error : public std::runtime_error {
 public:
  Error(const std::string& what, bool transport) : std::runtime_error(what), transport_(transport) {}
  // true: the server could not be reached or the connection broke (or timed out);
  // false: the server answered with an error reply (wrong type, unknown command, auth refused).
  bool transport() const { return transport_; }

 private:
  bool transport_;
};

// One reply. Error replies never become a Reply: they are thrown as Error(transport=false).
struct Reply {
  enum class Type { Nil, Integer, Bytes, Array, Status };
  Type type = Type::Nil;
  int64_t integer = 0;
  std::string bytes;  // Bytes and Status (e.g. "OK", "PONG")
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::Nil; }
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  // AUTH is sent when not empty
  int db = 0;            // SELECT is sent when not 0
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds command_timeout{30000};
  size_t max_idle = 32;  // idle connections kept; more may be open at once while busy
};

class Pool {
 public:
  explicit Pool(Options opts);
  Pool(std::string host, int port, std::string password = {}, int db = 0);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& host() const;
  int port() const;
  int db() const;

  // Any command, binary-safe: argv[0] is the command name.
  Reply command(const std::vector<std::string>& argv);

  std::optional<std::string> get(std::string_view key);
  // SET key value [EX seconds]; ex of zero or less is refused by the server.
  void set(std::string_view key, std::string_view value, std::optional<std::chrono::seconds> ex = std::nullopt);
  // SET key value NX [EX]: true when the key was set.
  bool set_nx(std::string_view key, std::string_view value, std::optional<std::chrono::seconds> ex = std::nullopt);
  int64_t del(std::string_view key);
  int64_t del(const std::vector<std::string>& keys);  // 0 without a server call when empty
  bool exists(std::string_view key);
  bool expire(std::string_view key, std::chrono::seconds ttl);
  int64_t ttl(std::string_view key);
  int64_t incr(std::string_view key);
  // KEYS pattern (one server call); scan() iterates SCAN MATCH pattern to the end instead.
  std::vector<std::string> keys(std::string_view pattern);
  std::vector<std::string> scan(std::string_view pattern, int64_t count = 1000);
  void flushdb();
  std::string ping();

  int64_t hset(std::string_view key, std::string_view field, std::string_view value);
  std::optional<std::string> hget(std::string_view key, std::string_view field);
  std::vector<std::pair<std::string, std::string>> hgetall(std::string_view key);
  int64_t hdel(std::string_view key, std::string_view field);

  int64_t lpush(std::string_view key, std::string_view value);
  int64_t rpush(std::string_view key, std::string_view value);
  std::vector<std::string> lrange(std::string_view key, int64_t start, int64_t stop);
  std::optional<std::string> lpop(std::string_view key);
  std::optional<std::string> rpop(std::string_view key);
  int64_t llen(std::string_view key);

  int64_t sadd(std::string_view key, std::string_view member);
  int64_t srem(std::string_view key, std::string_view member);
  bool sismember(std::string_view key, std::string_view member);
  std::vector<std::string> smembers(std::string_view key);

  // Runs several commands on one connection, in order, with one round trip; replies in order.
  // An error reply in any of them is thrown after all replies were read.
  std::vector<Reply> pipeline(const std::vector<std::vector<std::string>>& commands);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::redis
