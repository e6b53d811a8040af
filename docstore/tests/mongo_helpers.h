/*
 * Wraps libmongoc's C handles so that tests can talk to a server in JSON strings. A Client sets
 * the library up on first use and connects from a URI; a Coll is opened from a Client and must be
 * destroyed before it. Filters, documents and commands pass through json() on the way in, and
 * found documents through to_json() on the way out. Malformed JSON, find and count failures throw,
 * while commands and inserts report failure through their result and err.
 */
#pragma once
// Small RAII helpers over libmongoc for docstore's tests.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace dstest {

struct MongocInit {
  MongocInit() {
    // No counters file left in /dev/shm: off, and its name removed where the library made
    // it as it was loaded.
    setenv("MONGOC_DISABLE_SHM", "1", 0);
    mongoc_init();
    shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
  }
};
// The function-local static runs the setup once per process, even if several threads build their
// first Client together.
inline void init() { static MongocInit once; }

struct BsonFree {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using Bson = std::unique_ptr<bson_t, BsonFree>;

inline Bson json(const std::string& j) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(j.data()), static_cast<ssize_t>(j.size()), &err);
  if (!b) throw std::runtime_error("bad test JSON: " + j + ": " + err.message);
  return Bson(b);
}

// Returns an empty string if the conversion fails; bson_free accepts the null pointer.
inline std::string to_json(const bson_t* b) {
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

struct Client {
  mongoc_client_t* c = nullptr;
  explicit Client(const std::string& uri) {
    init();
    bson_error_t err;
    mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
    if (!u) throw std::runtime_error(std::string("bad uri: ") + err.message);
    // With no reachable server a call fails after 5 seconds instead of the driver's default 30.
    mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
    c = mongoc_client_new_from_uri(u);
    mongoc_uri_destroy(u);
    // Version 2 puts the server's own error code in err.code, so tests can compare it with values
    // such as 292.
    mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  }
  ~Client() { mongoc_client_destroy(c); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs a command; returns the reply (ok or not) and fills err.
  Bson command(const std::string& db, const std::string& cmd_json, bson_error_t* err = nullptr) {
    bson_error_t e;
    bson_t reply;
    auto cmd = json(cmd_json);
    mongoc_client_command_simple(c, db.c_str(), cmd.get(), nullptr, &reply, &e);
    if (err) *err = e;
    // The reply is initialized even when the command fails, so it is copied to the heap for the
    // caller and the local one destroyed on both paths.
    Bson r(bson_copy(&reply));
    bson_destroy(&reply);
    return r;
  }
  bool ok(const std::string& db, const std::string& cmd_json, bson_error_t* err = nullptr) {
    bson_error_t e;
    bson_t reply;
    auto cmd = json(cmd_json);
    bool ok = mongoc_client_command_simple(c, db.c_str(), cmd.get(), nullptr, &reply, &e);
    bson_destroy(&reply);
    if (err) *err = e;
    return ok;
  }
};

struct Coll {
  mongoc_collection_t* c;
  Coll(Client& cl, const std::string& db, const std::string& name)
      : c(mongoc_client_get_collection(cl.c, db.c_str(), name.c_str())) {}
  ~Coll() { mongoc_collection_destroy(c); }
  Coll(const Coll&) = delete;
  Coll& operator=(const Coll&) = delete;

  bool insert(const std::string& doc_json, bson_error_t* err = nullptr, const std::string& opts = "{}") {
    bson_error_t e;
    // The temporary Bson objects live until the end of this statement, so the raw pointers stay
    // valid during the call.
    bool ok = mongoc_collection_insert_one(c, json(doc_json).get(), json(opts).get(), nullptr, &e);
    if (err) *err = e;
    return ok;
  }
  // find; returns relaxed JSON of each document.
  std::vector<std::string> find(const std::string& filter, const std::string& opts = "{}") {
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, json(filter).get(), json(opts).get(), nullptr);
    std::vector<std::string> out;
    // Points into the cursor and is valid only until the next step, so each document is turned
    // into a string at once.
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(to_json(d));
    bson_error_t e;
    // Iteration ends the same way on exhaustion and on error; without this check a failed find
    // would look like a short result.
    if (mongoc_cursor_error(cur, &e)) {
      mongoc_cursor_destroy(cur);
      throw std::runtime_error(std::string("find failed: ") + e.message);
    }
    mongoc_cursor_destroy(cur);
    return out;
  }
  int64_t count(const std::string& filter) {
    bson_error_t e;
    int64_t n = mongoc_collection_count_documents(c, json(filter).get(), nullptr, nullptr, nullptr, &e);
    if (n < 0) throw std::runtime_error(std::string("count failed: ") + e.message);
    return n;
  }
};

}  // namespace dstest
