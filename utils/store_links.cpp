/*
 * Holds the process' one set of MongoDB and Redis clients and turns environment text into
 * settings. Two once flags layer the work: ensure_env loads `.env`, and init calls it before
 * make_state builds the clients. The Get_ functions, get_allowed_origins and SMTP_config pass
 * through st() and so need every required setting present. setting, optional_setting and
 * int_setting stop at ensure_env and work without the store settings.
 */
#include "utils/store_links.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/http/percent.h"
#include "utils/env_settings.h"

namespace store_links {
namespace {

// The library state, made once by init() in this order and never replaced.
struct State {
  // Contains the user name and password, so it must stay out of logs and error texts.
  std::string mongod_uri;
  core::mongo::Client client;
  // Members are destroyed in reverse order, so each database goes before the client it came from.
  core::mongo::Database db;
  core::mongo::Client client2;
  core::mongo::Database Pdb;
  core::redis::Pool r;
  core::redis::Pool rds;
};

std::once_flag env_once;
// A callable that throws leaves its flag unset, so the next call retries. If `.env` loaded but
// make_state threw, the retry reads the environment again but not the file.
std::once_flag init_once;
std::unique_ptr<State> state;

void ensure_env() {
  std::call_once(env_once, [] { env_settings::load_config(); });
}

std::optional<std::string> env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string required(std::string_view name) {
  auto v = env(name);
  // Only an unset name throws; one set to empty text passes.
  if (!v) throw SettingError(std::string(name) + " is not set");
  return *v;
}

// Unset host or port text goes into the connection string as "None": the port then fails the
// string's parse here, and an unknown host fails the first operation.
std::string or_none(std::string_view name) { return env(name).value_or("None"); }

int port_setting(std::string_view name) {
  long long v = parse_int(name, required(name));
  // Both ends are allowed: 0 and 65535 pass, 65536 throws. The cast below therefore loses nothing.
  if (v < 0 || v > 65535) throw SettingError(std::string(name) + " is not a port number");
  return static_cast<int>(v);
}

std::unique_ptr<State> make_state() {
  // Unescaped, characters such as '@', ':' and '/' would be read as separators of the connection
  // string. The password p@ss:w/rd becomes p%40ss%3Aw%2Frd.
  std::string user = escape_credential(required("MONGO_USERNAME"));
  std::string pass = escape_credential(required("MONGO_PASSWORD"));
  std::string host = or_none("MONGO_HOST");
  std::string port = or_none("MONGO_PORT");
  std::string uri = "mongodb://" + user + ":" + pass + "@" + host + ":" + port + "/";

  core::mongo::Client client(uri);
  core::mongo::Database db = client.database(required("MONGO_DB_TRADE"));
  core::mongo::Client client2(uri);
  core::mongo::Database pdb = client2.database(required("MONGO_DB_PATTERN"));

  core::redis::Options local;
  local.host = or_none("REDIS_HOST_LOCAL");
  local.port = port_setting("REDIS_PORT_LOCAL");
  local.db = 0;
  core::redis::Options remote;
  remote.host = or_none("REDIS_HOST_REMOTE");
  remote.port = port_setting("REDIS_PORT_REMOTE");
  remote.password = env("REDIS_PASSWORD_REMOTE").value_or("");
  remote.db = 0;

  // The initialisers follow the order of State's fields. uri is moved only now, after both clients
  // were built from it. If anything above throws, state stays null.
  return std::unique_ptr<State>(new State{std::move(uri), std::move(client), std::move(db), std::move(client2),
                                          std::move(pdb), core::redis::Pool(std::move(local)),
                                          core::redis::Pool(std::move(remote))});
}

State& st() {
  init();
  // init either returns with state filled or throws, so the pointer is not null here.
  return *state;
}

}  // namespace

void init() {
  std::call_once(init_once, [] {
    ensure_env();
    state = make_state();
  });
}

core::mongo::Database& Get_Mongo_Conn() { return st().db; }

core::mongo::Database Get_Mongo_Conn_Live() {
  State& s = st();
  return s.client.database(required("MONGO_DB_LIVE"));
}

core::mongo::Database Get_Mongo_Conn_LiveAD() {
  State& s = st();
  return s.client.database(required("MONGO_DB_LIVEAD"));
}

core::mongo::Database& Get_Pattern_conn() { return st().Pdb; }
core::redis::Pool& Get_Redis_Conn() { return st().r; }
core::redis::Pool& Get_Redis_dbConn() { return st().rds; }

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> get_allowed_origins() {
  st();
  std::string value = env("CORS_ORIGINS").value_or("");
  if (value == "*") return {"*"};
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // For "a, ,b" the pieces are "a", a blank one that is dropped, and "b". The last piece has no
    // comma after it and ends the loop.
    size_t comma = value.find(',', start);
    std::string_view piece =
        strip(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

SmtpSettings SMTP_config() {
  st();
  SmtpSettings s;
  s.SMTP_URL = env("SMTP_Url");
  s.SMTP_EMAIL = env("SMTP_Email");
  s.SMTP_CC = env("SMTP_CC");
  s.SMTP_PASSWORD = env("SMTP_Password");
  // An unset port leaves the default in place; text that is set but does not parse throws.
  if (auto port = env("SMTP_PORT")) s.SMTP_PORT = static_cast<int>(parse_int("SMTP_PORT", *port));
  return s;
}

std::string setting(std::string_view name, std::string_view fallback) {
  ensure_env();
  return env(name).value_or(std::string(fallback));
}

std::optional<std::string> optional_setting(std::string_view name) {
  ensure_env();
  return env(name);
}

long long int_setting(std::string_view name, long long fallback) {
  ensure_env();
  auto v = env(name);
  if (!v) return fallback;
  return parse_int(name, *v);
}

std::string log_dir() { return setting("LOG_DIR", "/home/Corvane/Logs"); }

std::string escape_credential(std::string_view text) { return core::http::percent_encode(text); }

long long parse_int(std::string_view name, std::string_view text) {
  std::string_view s = strip(text);
  // Always throws. The return type only lets callers write "return fail()". The message quotes the
  // text before trimming.
  auto fail = [&]() -> long long {
    throw SettingError(std::string(name) + ": invalid literal for int() with base 10: '" + std::string(text) + "'");
  };
  if (s.empty()) return fail();
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches a sign with no digits after it.
  if (s.empty()) return fail();
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail();
    // Tested before multiplying, so v cannot overflow. With v at 922337203685477580, a next digit
    // 7 gives the largest long long and passes, while 8 lowers the limit to 922337203685477579 and
    // throws. As v is never negative, negating it below cannot overflow either.
    if (v > (9223372036854775807LL - (c - '0')) / 10) throw SettingError(std::string(name) + ": integer too large");
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace store_links
