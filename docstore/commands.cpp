#include "docstore/commands.h"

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

#include "docstore/planner.h"
#include "docstore/query/parallel.h"
#include "docstore/query/query.h"

#ifndef DOCSTORE_GIT_VERSION
#define DOCSTORE_GIT_VERSION "unknown"
#endif

namespace docstore {

using core::Array;
using core::Document;
using core::Value;

std::string code_name(int code) {
  switch (code) {
    case 2: return "BadValue";
    case 9: return "FailedToParse";
    case 11: return "UserNotFound";
    case 13: return "Unauthorized";
    case 14: return "TypeMismatch";
    case 18: return "AuthenticationFailed";
    case 20: return "IllegalOperation";
    case 22: return "InvalidBSON";
    case 26: return "NamespaceNotFound";
    case 43: return "CursorNotFound";
    case 48: return "NamespaceExists";
    case 51003: return "Location51003";
    case 50: return "MaxTimeMSExpired";
    case 53: return "InvalidIdField";
    case 59: return "CommandNotFound";
    case 66: return "ImmutableField";
    case 72: return "InvalidOptions";
    case 73: return "InvalidNamespace";
    case 165: return "ViewDepthLimitExceeded";
    case 166: return "CommandNotSupportedOnView";
    case 236: return "GraphContainsCycle";
    case 11000: return "DuplicateKey";
    case 10334: return "BSONObjectTooLarge";
    case 14031: return "OutOfDiskSpace";
    default: return query::code_name_for(code);
  }
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxReplyBatchBytes = 16 * 1024 * 1024;

[[noreturn]] void fail(int code, std::string msg) { throw CommandError{code, std::move(msg), std::nullopt}; }

// Users made by createUser live in admin.system.users (salted keys only, journaled like any
// write); users of --users-file are fixed by that file. Only the user commands (createUser,
// dropUser, usersInfo) reach that collection: reading it would hand out the stored keys, and a
// write would add or change a login behind their back. It is not listed by listCollections and
// survives dropDatabase of admin, as users do in MongoDB.
constexpr const char* kUsersColl = "system.users";

bool is_users_collection(const std::string& db, const std::string& coll) { return db == "admin" && coll == kUsersColl; }

void refuse_users_collection(const std::string& db, const std::string& coll, const std::string& what) {
  if (is_users_collection(db, coll))
    fail(13, "not authorized on admin to " + what + " " + db + "." + coll + "; users are managed with createUser, dropUser and usersInfo");
}

// ---- BSON helpers ----------------------------------------------------------------------------

// The running read's maxTimeMS deadline: a command runs start to end on one thread.
thread_local std::optional<Clock::time_point> t_deadline;

void check_deadline() {
  if (t_deadline && Clock::now() > *t_deadline) fail(50, "operation exceeded time limit");
}

struct DeadlineScope {
  DeadlineScope(const Document& cmd, const std::string& name, Clock::time_point start) {
    const Value* v = cmd.get("maxTimeMS");
    if (!v || v->is_null()) return;
    if (!v->is_number() || (v->is_double() && std::floor(v->as_double()) != v->as_double()) || v->number() < 0 ||
        v->number() > 2147483647.0)
      fail(2, "maxTimeMS must be a non-negative whole number of milliseconds");
    int64_t ms = v->integer();
    // Only reads stop part-way; a write once begun is carried through.
    if (ms > 0 && (name == "find" || name == "aggregate" || name == "count" || name == "distinct"))
      t_deadline = start + std::chrono::milliseconds(ms);
  }
  ~DeadlineScope() { t_deadline.reset(); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
};

std::string error_reply(int code, const std::string& msg, const std::optional<Document>& extra = std::nullopt) {
  Document d;
  d.append("ok", 0.0);
  d.append("errmsg", msg);
  d.append("code", static_cast<int32_t>(code));
  d.append("codeName", code_name(code));
  if (extra)
    for (const auto& [k, v] : *extra) d.append(k, v);
  return core::to_bson_bytes(d);
}

std::string ok_reply(Document d) {
  d.append("ok", 1.0);
  return core::to_bson_bytes(d);
}

// A batch of documents from pos: at most n (0: no count limit), within the reply size cap.
size_t batch_end(const std::vector<DocPtr>& docs, size_t pos, size_t n) {
  size_t bytes = 0, end = pos;
  while (end < docs.size()) {
    if (n && end - pos >= n) break;
    size_t sz = docs[end]->size();
    if (end > pos && bytes + sz > kMaxReplyBatchBytes) break;
    bytes += sz;
    ++end;
  }
  return end;
}

// {cursor: {<batch>: [docs from..to), id, ns}, ok: 1.0}, written straight into one buffer of
// its final size (the batch can be megabytes: no growing and no second copy).
std::string cursor_reply(int64_t id, const std::string& ns, const char* batch, const std::vector<DocPtr>& docs,
                         size_t from, size_t to) {
  auto put32 = [](char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  char key[16];
  const size_t batch_key = std::strlen(batch);
  size_t array_len = 4 + 1;
  for (size_t i = from; i < to; ++i) {
    const char* k;
    array_len += 1 + bson_uint32_to_string(static_cast<uint32_t>(i - from), &k, key, sizeof key) + 1 + docs[i]->size();
  }
  const size_t cursor_len = 4 + (1 + batch_key + 1 + array_len) + (1 + 3 + 8) + (1 + 3 + 4 + ns.size() + 1) + 1;
  const size_t total = 4 + (1 + 7 + cursor_len) + (1 + 3 + 8) + 1;
  std::string out(total, '\0');
  char* p = out.data();
  put32(p, static_cast<uint32_t>(total));
  p += 4;
  *p++ = BSON_TYPE_DOCUMENT;
  std::memcpy(p, "cursor", 7);
  p += 7;
  put32(p, static_cast<uint32_t>(cursor_len));
  p += 4;
  *p++ = BSON_TYPE_ARRAY;
  std::memcpy(p, batch, batch_key + 1);
  p += batch_key + 1;
  put32(p, static_cast<uint32_t>(array_len));
  p += 4;
  for (size_t i = from; i < to; ++i) {
    const char* k;
    size_t kl = bson_uint32_to_string(static_cast<uint32_t>(i - from), &k, key, sizeof key);
    *p++ = BSON_TYPE_DOCUMENT;
    std::memcpy(p, k, kl);
    p += kl + 1;  // the terminator is already there
    std::memcpy(p, docs[i]->data(), docs[i]->size());
    p += docs[i]->size();
  }
  p += 1;  // end of the array
  *p++ = BSON_TYPE_INT64;
  std::memcpy(p, "id", 3);
  p += 3;
  const uint64_t uid = static_cast<uint64_t>(id);
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>((uid >> (8 * i)) & 0xFF);
  *p++ = BSON_TYPE_UTF8;
  std::memcpy(p, "ns", 3);
  p += 3;
  put32(p, static_cast<uint32_t>(ns.size() + 1));
  p += 4;
  std::memcpy(p, ns.data(), ns.size());
  p += ns.size() + 1;
  p += 1;  // end of cursor
  *p++ = BSON_TYPE_DOUBLE;
  std::memcpy(p, "ok", 3);
  p += 3;
  const double one = 1.0;
  std::memcpy(p, &one, 8);  // little-endian, as BSON
  p += 8;
  p += 1;  // end of the reply
  if (static_cast<size_t>(p - out.data()) != total) throw std::logic_error("cursor reply size");
  return out;
}

// Filters run on the stored bytes.
bool matches(const query::Matcher& m, const DocPtr& d) { return m.matches_bson(d->data(), d->size()); }

DocPtr doc_from(const Document& d) {
  std::string bytes = core::to_bson_bytes(d);
  if (bytes.size() > static_cast<size_t>(wire::kMaxBsonObjectSize) + 16 * 1024)
    fail(10334, "BSONObj size: " + std::to_string(bytes.size()) + " is invalid. Size must be between 0 and 16793600(16MB)");
  return make_doc(bytes);
}

// in[from, to) encoded for a reply (projected first when proj is set), on helper threads when
// there are many; the first document that cannot be encoded fails the command, as in order.
std::vector<DocPtr> encode_all(const std::vector<const Document*>& in, size_t from, size_t to, const query::Projection* proj) {
  std::vector<DocPtr> out(to - from);
  query::adaptive_for(to - from, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = proj ? doc_from(proj->apply(*in[from + i])) : doc_from(*in[from + i]);
  });
  return out;
}

}  // namespace

const std::vector<DocPtr>* ViewResult::encoded() const {
  std::call_once(once_, [this] {
    std::vector<const Document*> all;
    all.reserve(docs.size());
    for (const auto& d : docs) all.push_back(&d);
    try {
      encoded_ = encode_all(all, 0, all.size(), nullptr);
      encodable_ = true;
    } catch (const CommandError&) {
      encoded_.clear();
    }
  });
  return encodable_ ? &encoded_ : nullptr;
}

namespace {

// Whether every array in the document (at any depth) has the keys "0", "1", ... that re-encoding
// a parsed copy would give it.
bool arrays_canonical(bson_iter_t* it, bool is_array) {
  char buf[16];
  for (uint32_t i = 0; bson_iter_next(it); ++i) {
    if (is_array) {
      const char* k;
      size_t kl = bson_uint32_to_string(i, &k, buf, sizeof buf);
      if (std::string_view(bson_iter_key(it)) != std::string_view(k, kl)) return false;
    }
    const bson_type_t t = bson_iter_type(it);
    if (t == BSON_TYPE_ARRAY || t == BSON_TYPE_DOCUMENT) {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child) || !arrays_canonical(&child, t == BSON_TYPE_ARRAY)) return false;
    }
  }
  return true;
}

// A find's exclusion of top-level fields, done on the stored bytes: the document less the first
// field of each name in `drop`, byte for byte what parsing, Projection::apply and re-encoding
// give. nullopt when they would differ (an array whose keys re-encoding renumbers).
// `out` is scratch space, reused from one document to the next.
std::optional<DocPtr> without_fields(const DocPtr& d, const std::vector<std::string>& drop, std::string& out) {
  bson_t b;
  bson_iter_t it;
  if (drop.size() > 64 || !bson_init_static(&b, d->data(), d->size()) || !bson_iter_init(&it, &b)) return std::nullopt;
  out.assign(4, '\0');
  uint64_t dropped = 0;  // bit i: drop[i] done
  bool changed = false;
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    bool skip = false;
    for (size_t i = 0; i < drop.size() && !skip; ++i)
      if (!(dropped >> i & 1) && drop[i] == key) {
        dropped |= uint64_t{1} << i;
        skip = true;
      }
    if (skip) {
      changed = true;
      continue;
    }
    const bson_type_t t = bson_iter_type(&it);
    if (t == BSON_TYPE_ARRAY || t == BSON_TYPE_DOCUMENT) {
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child) || !arrays_canonical(&child, t == BSON_TYPE_ARRAY)) return std::nullopt;
    }
    out.append(reinterpret_cast<const char*>(d->data()) + it.type, it.next_off - it.type);
  }
  if (it.err_off) return std::nullopt;
  if (!changed) return d;
  out.push_back('\0');
  const uint32_t n = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return make_doc(out);
}

// Short text form of a value for messages ({ _id: 1 }, "abc", ObjectId('...')).
std::string show(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "true" : "false";
    case Value::Type::Int32: return std::to_string(v.as_int32());
    case Value::Type::Int64: return std::to_string(v.as_int64());
    case Value::Type::Double: {
      char b[64];
      std::snprintf(b, sizeof b, "%.17g", v.as_double());
      return b;
    }
    case Value::Type::String: return "\"" + v.as_string() + "\"";
    case Value::Type::ObjectId: return "ObjectId('" + v.as_object_id().hex() + "')";
    default: {
      Document d;
      d.append("v", v);
      std::string j = core::to_relaxed_json(d);
      auto c = j.find(':');
      if (c != std::string::npos && j.size() > c + 2) return j.substr(c + 2, j.size() - c - 3);
      return j;
    }
  }
}

// ---- Typed field access ------------------------------------------------------------------------

const std::set<std::string, std::less<>> kGenericFields = {
    "$db", "lsid", "$clusterTime", "$readPreference", "readConcern", "apiVersion", "apiStrict",
    "apiDeprecationErrors", "comment", "maxTimeMS", "writeConcern", "$client", "$configServerState",
    "$topologyTime", "$audit"};

void check_fields(const Document& cmd, const std::string& name, std::initializer_list<std::string_view> allowed) {
  bool first = true;
  for (const auto& [k, v] : cmd) {
    if (first) {
      first = false;
      continue;
    }
    if (kGenericFields.count(k)) continue;
    if (k == "txnNumber" || k == "startTransaction" || k == "autocommit")
      fail(20, "Transaction numbers are only allowed on a replica set member or mongos");
    if (std::find(allowed.begin(), allowed.end(), k) != allowed.end()) continue;
    fail(40415, "BSON field '" + name + "." + k + "' is an unknown field.");
  }
}

void check_stmt_fields(const Document& stmt, const std::string& where, std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : stmt)
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
      fail(40415, "BSON field '" + where + "." + k + "' is an unknown field.");
}

bool truthy_field(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_number()) return v.number() != 0;
  if (v.is_null()) return false;
  return true;
}

bool opt_bool(const Document& d, std::string_view key, bool def, const std::string& cmd) {
  const Value* v = d.get(key);
  if (!v || v->is_null()) return def;
  if (!v->is_bool() && !v->is_number())
    fail(14, "BSON field '" + cmd + "." + std::string(key) + "' is the wrong type '" + v->type_name() +
                 "', expected types '[bool, long, int, decimal, double]'");
  return truthy_field(*v);
}

int64_t opt_int(const Document& d, std::string_view key, int64_t def, const std::string& cmd) {
  const Value* v = d.get(key);
  if (!v || v->is_null()) return def;
  if (!v->is_number())
    fail(14, "BSON field '" + cmd + "." + std::string(key) + "' is the wrong type '" + v->type_name() +
                 "', expected types '[long, int, decimal, double]'");
  if (v->is_double() && (std::isnan(v->as_double()) || std::floor(v->as_double()) != v->as_double()))
    fail(2, "BSON field '" + cmd + "." + std::string(key) + "' must be a whole number");
  return v->integer();
}

const Document* opt_doc(const Document& d, std::string_view key, const std::string& cmd) {
  const Value* v = d.get(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_document())
    fail(14, "BSON field '" + cmd + "." + std::string(key) + "' is the wrong type '" + v->type_name() +
                 "', expected type 'object'");
  return &v->as_document();
}

const Array* opt_array(const Document& d, std::string_view key, const std::string& cmd) {
  const Value* v = d.get(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array())
    fail(14, "BSON field '" + cmd + "." + std::string(key) + "' is the wrong type '" + v->type_name() +
                 "', expected type 'array'");
  return &v->as_array();
}

std::string coll_name(const Document& cmd, const std::string& cmd_name) {
  const Value& v = cmd.fields().front().second;
  if (!v.is_string())
    fail(73, "collection name has invalid type " + std::string(v.type_name()));
  if (v.as_string().empty()) fail(73, "Invalid namespace specified '" + v.as_string() + "'");
  if (v.as_string().find('\0') != std::string::npos || v.as_string()[0] == '$')
    fail(73, "Invalid collection name: " + v.as_string());
  return v.as_string();
}

void check_collation(const Document& d) {
  const Value* c = d.get("collation");
  if (!c || c->is_null()) return;
  if (!c->is_document()) fail(14, "collation must be an object");
  const Document& cd = c->as_document();
  const Value* loc = cd.get("locale");
  if (!loc || !loc->is_string() || loc->as_string() != "simple" || cd.size() != 1)
    fail(2, "docstore supports only the simple collation");
}

struct WriteConcern {
  bool acknowledged = true;
  std::optional<bool> j;
};

WriteConcern parse_write_concern(const Document& cmd) {
  WriteConcern wc;
  const Value* v = cmd.get("writeConcern");
  if (!v || v->is_null()) return wc;
  if (!v->is_document()) fail(14, "writeConcern must be an object");
  for (const auto& [k, x] : v->as_document()) {
    if (k == "w") {
      if (x.is_number()) {
        int64_t w = x.integer();
        if (w < 0) fail(9, "w cannot be negative");
        if (w > 1) fail(2, "cannot use 'w' > 1 on a standalone server");
        wc.acknowledged = w != 0;
      } else if (x.is_string()) {
        if (x.as_string() != "majority") fail(79, "No write concern mode named '" + x.as_string() + "' found");
      } else {
        fail(14, "w has to be a number or a string");
      }
    } else if (k == "j") {
      wc.j = truthy_field(x);
    } else if (k == "wtimeout" || k == "fsync" || k == "provenance" || k == "wtimeoutMS") {
      if (k == "fsync" && truthy_field(x)) wc.j = true;
    } else {
      fail(40415, "BSON field 'writeConcern." + k + "' is an unknown field.");
    }
  }
  if (!wc.acknowledged && wc.j.value_or(false)) wc.acknowledged = true;
  return wc;
}

// ---- Object ids --------------------------------------------------------------------------------

core::ObjectId make_oid(int64_t now_ms) {
  static const core::ObjectId base = core::ObjectId::generate();
  static std::atomic<uint32_t> counter{[] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }()};
  core::ObjectId o = base;
  uint32_t secs = static_cast<uint32_t>(now_ms / 1000);
  o.bytes[0] = static_cast<uint8_t>(secs >> 24);
  o.bytes[1] = static_cast<uint8_t>(secs >> 16);
  o.bytes[2] = static_cast<uint8_t>(secs >> 8);
  o.bytes[3] = static_cast<uint8_t>(secs);
  uint32_t c = counter.fetch_add(1);
  o.bytes[9] = static_cast<uint8_t>(c >> 16);
  o.bytes[10] = static_cast<uint8_t>(c >> 8);
  o.bytes[11] = static_cast<uint8_t>(c);
  return o;
}

// The document's bytes with `_id` first (added when absent); doc is changed to match.
// The value of a stored document's first field (its _id).
Value first_value(std::string_view bytes) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) || !bson_iter_init(&it, &b) ||
      !bson_iter_next(&it))
    fail(9, "documents must be objects");
  return core::from_bson_value(*bson_iter_value(&it));
}

// Whether a document's top-level field `field` holds a BSON date.
bool holds_date(std::string_view bytes, const std::string& field) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) || !bson_iter_init(&it, &b))
    return false;
  while (bson_iter_next(&it))
    if (bson_iter_key_len(&it) == field.size() && field == bson_iter_key(&it)) return BSON_ITER_HOLDS_DATE_TIME(&it);
  return false;
}

// Whether a document's first field is `_id` (then it is stored as received).
bool id_first(std::string_view raw) {
  bson_t b;
  bson_iter_t it;
  return bson_init_static(&b, reinterpret_cast<const uint8_t*>(raw.data()), raw.size()) && bson_iter_init(&it, &b) &&
         bson_iter_next(&it) && bson_iter_key_len(&it) == 3 && std::memcmp(bson_iter_key(&it), "_id", 3) == 0;
}

// The document's bytes with `_id` first (one made when it has none); doc, when given, is kept
// the same.
std::string with_id_first(std::string_view raw, Document* doc, int64_t now_ms) {
  bson_t b;
  bson_init_static(&b, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  bson_iter_t it;
  bson_iter_init(&it, &b);
  size_t id_start = 0, id_end = 0;
  bool first = true, found = false, is_first = false;
  while (bson_iter_next(&it)) {
    if (std::strcmp(bson_iter_key(&it), "_id") == 0 && bson_iter_key_len(&it) == 3) {
      id_start = it.type;
      id_end = it.next_off;
      found = true;
      is_first = first;
      break;
    }
    first = false;
  }
  if (found && is_first) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 20);
  out.append(4, '\0');
  if (found) {
    out.append(raw.substr(id_start, id_end - id_start));
    out.append(raw.substr(4, id_start - 4));
    out.append(raw.substr(id_end));
    if (doc) {
      Document nd;
      nd.append("_id", *doc->get("_id"));
      for (auto& [k, v] : *doc)
        if (k != "_id") nd.append(k, v);
      *doc = std::move(nd);
    }
  } else {
    core::ObjectId oid = make_oid(now_ms);
    out.push_back(0x07);
    out.append("_id", 4);
    out.append(reinterpret_cast<const char*>(oid.bytes.data()), 12);
    out.append(raw.substr(4));
    if (doc) {
      Document nd;
      nd.append("_id", Value(oid));
      for (auto& [k, v] : *doc) nd.append(k, std::move(v));
      *doc = std::move(nd);
    }
  }
  uint32_t len = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return out;
}

// Raw bytes of each element of the array field `key` of a document.
std::vector<std::string_view> raw_array_docs(std::string_view body, const char* key) {
  std::vector<std::string_view> out;
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(body.data()), body.size())) return out;
  bson_iter_t it, child;
  if (!bson_iter_init_find(&it, &b, key) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) return out;
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) {
      out.emplace_back();
      continue;
    }
    uint32_t len;
    const uint8_t* data;
    bson_iter_document(&child, &len, &data);
    out.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  return out;
}

// ---- Command context -----------------------------------------------------------------------------

struct Ctx {
  ServerState& st;
  Session& s;
  const wire::Request& req;
  Document& cmd;
  std::string name;
  std::string db;
  query::EvalEnv env;
  int depth = 0;
  uint64_t wait_lsn = 0;          // the reply waits until the journal holds this
  std::optional<bool> wait_j;
  // What this command read of each collection or view: one snapshot, and a view computed once
  // however many $lookup stages read it.
  struct Read {
    std::optional<CollSnapshot> snap;                      // a collection
    CollPtr coll;                                          // the collection snap is of
    std::shared_ptr<const std::vector<Document>> docs;     // a view's result (or nothing)
  };
  std::map<std::string, Read> memo;
  // Views being computed for the cross-command cache: each records what it reads.
  struct Recording {
    std::vector<ViewCache::Source> sources;
    std::vector<ViewCache::Clocked> clocks;
    bool cacheable = true;
    void add(const std::vector<ViewCache::Source>& s, const std::vector<ViewCache::Clocked>& cl, bool ok) {
      sources.insert(sources.end(), s.begin(), s.end());
      clocks.insert(clocks.end(), cl.begin(), cl.end());
      cacheable = cacheable && ok;
    }
    void add(const Recording& r) { add(r.sources, r.clocks, r.cacheable); }
  };
  std::vector<Recording*> recording;
  std::map<std::string, Recording> memo_sources;  // what each memo entry read
  // From setup_env on: expressions parsed by this command refuse variables neither its `let`
  // nor the system defines (17276). The command runs on one thread, start to end.
  std::optional<query::VariableScope> variables;
};

// The reply is held back until the journal holds lsn (the connection waits without blocking).
void defer_durable(Ctx& c, uint64_t lsn, std::optional<bool> j) {
  if (lsn == 0) return;
  c.wait_lsn = std::max(c.wait_lsn, lsn);
  if (j) c.wait_j = c.wait_j.value_or(false) || *j;
}

std::vector<Document> read_all(Ctx& c, const std::string& db, const std::string& name, int depth);
const Ctx::Read& read_source(Ctx& c, const std::string& db, const std::string& name, int depth);
std::string dup_key_msg(const Collection& coll, const Value& id);
void check_size(std::string_view bytes);
void check_made(std::string_view bytes);

void record_source(Ctx& c, const std::string& db, const std::string& name, const CollPtr& coll, uint64_t version) {
  for (auto* r : c.recording) r->sources.push_back({db, name, coll, !coll, version});
}

bool sources_unchanged(Store& store, const std::vector<ViewCache::Source>& sources) {
  for (const auto& s : sources) {
    const CollPtr now = store.get(s.db, s.name);
    if (!now) {
      if (!s.missing) return false;
      continue;
    }
    if (s.missing || now != s.coll.lock() || now->version() != s.version) return false;
  }
  return true;
}

bool clocks_unchanged(const query::EvalEnv& env, const std::vector<ViewCache::Clocked>& clocks) {
  for (const auto& cl : clocks) {
    std::optional<std::string> key = cl.reads->key(env);
    if (!key || *key != cl.key) return false;
  }
  return true;
}

// A stored document as a pipeline reads it: only the fields it can observe, when it says which
// (head_applied: its leading $match was applied to the bytes).
Document parse_for(const query::Pipeline& p, const DocPtr& d, bool head_applied) {
  if (const std::vector<std::string>* fields = p.fields_read(head_applied))
    return core::from_checked_bson_fields(d->data(), d->size(), *fields, p.room());
  return d->doc();
}

// What is made of a view's pipeline (parsed, its clock expressions), made once per view: its
// definition is fixed for the life of its collection object, and each such object has an
// instance number of its own.
template <class T>
std::shared_ptr<const T> per_view(const Collection& view, const Array& stages) {
  constexpr size_t kMaxEntries = 256;
  static std::mutex mu;
  static std::unordered_map<uint64_t, std::shared_ptr<const T>> cache;  // guarded by mu
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(view.instance); it != cache.end()) return it->second;
  }
  auto made = std::make_shared<const T>(stages);  // outside the lock; throws as parsing does
  std::lock_guard lk(mu);
  if (cache.size() >= kMaxEntries) cache.clear();
  return cache.emplace(view.instance, std::move(made)).first->second;
}

const Array& view_stages(const Collection& view) {
  static const Array none;
  const Value* pl = view.options.get("pipeline");
  return pl && pl->is_array() ? pl->as_array() : none;
}

std::vector<Document> compute_view(Ctx& c, const Collection& view, int depth) {
  const Value* on = view.options.get("viewOn");
  const std::string on_name = on && on->is_string() ? on->as_string() : "";
  const Array& stages = view_stages(view);
  Ctx::Read src = read_source(c, view.db, on_name, depth + 1);
  if (stages.empty()) return read_all(c, view.db, on_name, depth + 1);
  const query::Pipeline& p = *per_view<query::Pipeline>(view, stages);
  if (src.snap) {
    // The documents the leading $match keeps (tested on their bytes), parsed only then, in
    // parallel with the first stage's work when that is costly.
    std::optional<query::Matcher> head;
    if (const Document* lm = p.leading_match()) head.emplace(*lm, &c.env);
    // The snapshot holds every document it lists until the pipeline is done: their bytes are
    // borrowed, without touching their reference counts (for time-series blocks, one count
    // shared by thousands of documents).
    std::vector<const uint8_t*> picked;
    picked.reserve(src.snap->live);
    size_t seen = 0;
    src.snap->for_each([&](const DocPtr& d) {
      if ((++seen & 1023) == 0) check_deadline();
      if (!head || head->matches_bson(d->data(), d->size(), &c.env)) picked.push_back(d->data());
      return true;
    });
    return p.run(picked.size(), [&](size_t i) { return parse_for(p, DocPtr::adopt(nullptr, picked[i]), head.has_value()); }, c.env,
                 head.has_value());
  }
  // A view's documents: the pipeline takes them one by one and copies only what its first stage keeps.
  size_t n = src.docs ? src.docs->size() : 0;
  return p.run(
      [&](const query::Pipeline::Sink& sink) {
        size_t seen = 0;
        if (src.docs) {
          for (const auto& d : *src.docs) {
            if ((++seen & 1023) == 0) check_deadline();
            if (!sink(d)) break;
          }
        }
      },
      c.env, n);
}

using ViewDocs = std::shared_ptr<const ViewResult>;

ViewDocs run_view(Ctx& c, const Collection& view, int depth) {
  if (depth > 20) fail(165, "View depth too deep or view cycle detected; maximum depth is 20");
  auto clock = per_view<query::ClockReads>(view, view_stages(view));
  std::optional<std::string> clock_key;
  if (c.env.let.empty() && !clock->random()) clock_key = clock->key(c.env);
  if (!clock_key) {
    for (auto* r : c.recording) r->cacheable = false;
    return std::make_shared<const ViewResult>(compute_view(c, view, depth), false);
  }
  std::string key = view.db + '\0' + view.name;
  CollPtr self = c.st.store->get(view.db, view.name);
  {
    std::lock_guard lk(c.st.views.mu);
    auto it = c.st.views.entries.find(key);
    if (it != c.st.views.entries.end() && sources_unchanged(*c.st.store, it->second.sources) &&
        clocks_unchanged(c.env, it->second.clocks)) {
      for (auto* r : c.recording) r->add(it->second.sources, it->second.clocks, true);
      return it->second.result;
    }
  }
  Ctx::Recording rec;
  if (self) rec.sources.push_back({view.db, view.name, self, false, self->version()});
  if (clock->reads_clock()) rec.clocks.push_back({clock, std::move(*clock_key)});
  c.recording.push_back(&rec);
  std::vector<Document> out;
  try {
    out = compute_view(c, view, depth);
  } catch (...) {
    c.recording.pop_back();
    throw;
  }
  c.recording.pop_back();
  for (auto* r : c.recording) r->add(rec);
  const bool keep = rec.cacheable && self;
  auto result = std::make_shared<const ViewResult>(std::move(out), keep);
  if (keep) {
    std::lock_guard lk(c.st.views.mu);
    if (c.st.views.entries.size() >= 256) c.st.views.entries.clear();
    c.st.views.entries[key] = {std::move(rec.sources), std::move(rec.clocks), result};
  }
  return result;
}

// One read of a collection (its snapshot) or view (its documents) per command: later reads of
// the same name in the command see the same documents.
const Ctx::Read& read_source(Ctx& c, const std::string& db, const std::string& name, int depth) {
  refuse_users_collection(db, name, "read");
  std::string key = db + '\0' + name;
  if (auto it = c.memo.find(key); it != c.memo.end()) {
    const Ctx::Recording& was = c.memo_sources[key];
    for (auto* r : c.recording) r->add(was);
    return it->second;
  }
  CollPtr coll = c.st.store->get(db, name);
  Ctx::Read out;
  Ctx::Recording rec;  // what this read depends on, for later reads of the memo
  c.recording.push_back(&rec);
  try {
    if (!coll) record_source(c, db, name, nullptr, 0);
    if (coll && coll->kind == CollKind::kView) {
      ViewDocs r = run_view(c, *coll, depth);
      out.docs = std::shared_ptr<const std::vector<Document>>(r, &r->docs);
    } else if (coll) {
      record_source(c, db, name, coll, coll->version());  // the version before the snapshot: never newer
      out.snap = coll->snapshot();
      out.coll = coll;
    }
  } catch (...) {
    c.recording.pop_back();
    throw;
  }
  c.recording.pop_back();
  c.memo_sources[key] = std::move(rec);
  check_deadline();
  return c.memo.emplace(std::move(key), std::move(out)).first->second;
}

std::vector<Document> read_all(Ctx& c, const std::string& db, const std::string& name, int depth) {
  Ctx::Read r = read_source(c, db, name, depth);
  std::vector<Document> out;
  if (r.docs) return *r.docs;
  if (r.snap) {
    out.reserve(r.snap->live);
    size_t seen = 0;
    r.snap->for_each([&](const DocPtr& d) {
      if ((++seen & 1023) == 0) check_deadline();
      out.push_back(d->doc());
      return true;
    });
  }
  return out;
}

// A value whose index key pairs documents exactly as the engine's join keys do: scalars whose
// equality is plain (no NaN, no decimal128 or other raw BSON types, no regex, MinKey/MaxKey).
bool index_join_value(const Value& v) {
  if (v.is_array() || v.is_document() || v.is_opaque()) return false;
  return !v.is_double() || !std::isnan(v.as_double());
}

// $lookup localField/foreignField served by an index: the documents of the command's snapshot
// of db.coll under any of `values` on `field`. nullopt (the engine reads the collection) for a
// view, a time-series, a field without an index or a value the index cannot answer exactly.
std::optional<query::EvalEnv::IndexHits> lookup_by_index(Ctx& c, const std::string& db, const std::string& name,
                                                         const std::string& field, const Array& values) {
  const Ctx::Read& r = read_source(c, db, name, 1);  // the command's snapshot, taken at first touch
  query::EvalEnv::IndexHits out;
  out.trusted = true;
  if (r.docs) return std::nullopt;  // a view: the engine joins its result
  if (!r.snap) return out;          // no such collection: nothing joins
  for (const Value& v : values)
    if (!index_join_value(v) || (v.is_null() && field == "_id")) return std::nullopt;
  auto slots = r.coll->slots_as_of(*r.snap, field, values);
  if (!slots) {
    // Counts as an equality the collection answered without an index (automatic indexes).
    if (!values.empty()) {
      KeyPred in;
      in.path = field;
      in.op = KeyPred::Op::kIn;
      in.values = values;
      r.coll->note_unserved({std::move(in)});
    }
    return std::nullopt;
  }
  out.pos.reserve(slots->size());
  out.bytes.reserve(slots->size());
  for (uint32_t s : *slots) {
    out.pos.push_back(s);
    out.bytes.push_back(r.snap->at(s)->bytes());
  }
  return out;
}

void setup_env(Ctx& c, const Document* let) {
  c.env.now = core::DateTime{c.st.clock.now_ms()};
  c.env.db = c.db;
  c.env.deadline = t_deadline;
  if (let) {
    // Command variables are expressions, evaluated once.
    query::Variables vars(&c.env);
    Document values;
    for (const auto& [k, v] : *let) {
      auto r = query::Expression(v).evaluate(Document{}, vars);
      values.append(k, r ? std::move(*r) : Value());
    }
    c.env.let = std::move(values);
  }
  c.variables.emplace(c.env.let);
  c.env.lasting = c.st.lasting;
  c.env.read = [&c](const std::string& db, const std::string& coll) { return read_all(c, db, coll, 1); };
  c.env.read_stored = [&c](const std::string& db, const std::string& coll) -> std::shared_ptr<const query::EvalEnv::Stored> {
    const Ctx::Read& r = read_source(c, db, coll, 1);
    if (!r.snap) return nullptr;
    // An unchanged collection gives the list it gave the last command that read it.
    std::string stamp = std::to_string(r.snap->instance) + ':' + std::to_string(r.snap->version);
    std::string key = std::string(1, '\0') + "stored" + '\0' + db + '\0' + coll;
    if (auto kept = c.st.lasting->get(key, stamp)) return kept->stored;
    auto docs = std::make_shared<std::vector<DocPtr>>();
    docs->reserve(r.snap->live);
    r.snap->for_each([&](const DocPtr& d) {
      docs->push_back(d);
      return true;
    });
    auto out = std::make_shared<query::EvalEnv::Stored>();
    out->bytes.reserve(docs->size());
    for (const DocPtr& d : *docs) out->bytes.push_back(d->bytes());
    out->parse = [raw = docs.get()](size_t i) { return (*raw)[i]->doc(); };  // checked when stored
    out->keep = std::move(docs);
    out->stamp = stamp;
    auto entry = std::make_shared<query::EvalEnv::Derived>();
    entry->stored = out;
    c.st.lasting->put(key, stamp, std::move(entry));
    return out;
  };
  c.env.lookup_index = [&c](const std::string& db, const std::string& coll, const std::string& field,
                            const Array& values) { return lookup_by_index(c, db, coll, field, values); };
}

bool is_plain_id_value(const Value& v) {
  if (v.is_array()) return false;
  if (v.is_opaque()) return !query::is_regex(v) && !query::is_min_key(v) && !query::is_max_key(v);
  return true;
}

std::vector<std::pair<std::string, const Value*>> equalities_of(const query::Matcher& m) {
  std::vector<std::pair<std::string, const Value*>> out;
  for (const auto& e : m.equalities()) out.emplace_back(e.path, &e.value);
  return out;
}

// Candidate lists longer than this leave the filter's other equality fields worth an index.
constexpr size_t kManyCandidates = 64;

// The matcher index candidates still need: the filter less the fields the index answered exactly
// (nullptr: every candidate matches), `m` itself when none was.
const query::Matcher* rest_matcher(const Document& filter, const KeyPreds& kp, const std::vector<bool>& exact,
                                   const query::Matcher& m, const query::EvalEnv* env,
                                   std::optional<query::Matcher>& own) {
  auto rest = residual_filter(filter, kp, exact);
  if (!rest) return &m;
  if (rest->empty()) return nullptr;
  own.emplace(*rest, env);
  return &*own;
}

// Documents of a collection matching a filter, in natural order (or reverse), stopping after
// `stop` matches (0: all). `filter` is what `m` was built from.
std::vector<DocPtr> scan(Collection& coll, const Document& filter, const query::Matcher& m, const query::EvalEnv* env,
                         bool reverse, size_t stop) {
  std::vector<DocPtr> out;
  if (const Value* id = m.id_equality(); id && is_plain_id_value(*id) && coll.indexed()) {
    if (DocPtr d = coll.find_id(id_key_of(*id)); d && matches(m, d)) out.push_back(d);
    return out;
  }
  if (!m.empty()) {
    KeyPreds kp = key_preds(filter);
    if (!kp.preds.empty()) {
      if (auto cand = coll.key_candidates(kp.preds)) {
        if (kp.has_equality() && cand->count > kManyCandidates) coll.note_unserved(kp.preds);
        std::optional<query::Matcher> own;
        const query::Matcher* rest = rest_matcher(filter, kp, cand->exact, m, env, own);
        size_t seen = 0;
        auto visit = [&](uint32_t slot) {
          const DocPtr& d = cand->snap.at(slot);
          if ((++seen & 1023) == 0) check_deadline();
          if (rest && !matches(*rest, d)) return true;
          out.push_back(d);
          return !(stop && out.size() >= stop);
        };
        if (!reverse) {
          for (uint32_t s : cand->slots)
            if (!visit(s)) break;
        } else {
          for (auto it = cand->slots.rbegin(); it != cand->slots.rend(); ++it)
            if (!visit(*it)) break;
        }
        return out;
      }
      if (kp.has_equality()) coll.note_unserved(kp.preds);
    }
  }
  CollSnapshot snap = coll.snapshot();
  bool all = m.empty();
  size_t seen = 0;
  snap.for_each(
      [&](const DocPtr& d) {
        if ((++seen & 1023) == 0) check_deadline();
        if (all || matches(m, d)) {
          out.push_back(d);
          if (stop && out.size() >= stop) return false;
        }
        return true;
      },
      reverse);
  return out;
}

// How many documents of a collection match a filter; an index that answers every predicate
// exactly counts without reading a document.
size_t count_matching(Collection& coll, const Document& filter, const query::Matcher& m, const query::EvalEnv* env) {
  if (m.empty()) return coll.count();
  if (const Value* id = m.id_equality(); id && is_plain_id_value(*id) && coll.indexed()) {
    DocPtr d = coll.find_id(id_key_of(*id));
    return d && matches(m, d) ? 1 : 0;
  }
  KeyPreds kp = key_preds(filter);
  if (!kp.preds.empty()) {
    if (auto cand = coll.key_candidates(kp.preds, kp.all_whole())) {
      if (kp.has_equality() && cand->count > kManyCandidates) coll.note_unserved(kp.preds);
      std::optional<query::Matcher> own;
      const query::Matcher* rest = rest_matcher(filter, kp, cand->exact, m, env, own);
      if (!rest) return cand->count;
      size_t n = 0, seen = 0;
      for (uint32_t s : cand->slots) {
        if ((++seen & 1023) == 0) check_deadline();
        n += matches(*rest, cand->snap.at(s));
      }
      return n;
    }
    if (kp.has_equality()) coll.note_unserved(kp.preds);
  }
  size_t n = 0, seen = 0;
  coll.snapshot().for_each([&](const DocPtr& d) {
    if ((++seen & 1023) == 0) check_deadline();
    n += matches(m, d);
    return true;
  });
  return n;
}

std::string ns_of(const Ctx& c, const std::string& coll) { return c.db + "." + coll; }

// First batch and, when more remain, a cursor.
std::string reply_with_cursor(Ctx& c, const std::string& ns, std::vector<DocPtr> docs, int64_t batch_size,
                              bool single_batch, bool no_timeout) {
  check_deadline();
  size_t end = batch_size == 0 ? 0 : batch_end(docs, 0, static_cast<size_t>(batch_size));
  if (end >= docs.size() || single_batch) return cursor_reply(0, ns, "firstBatch", docs, 0, end);
  auto cur = std::make_unique<Cursor>();
  cur->ns = ns;
  cur->user = c.s.user;
  cur->pos = end;
  cur->no_timeout = no_timeout;
  cur->last_used = Clock::now();
  // Keep only what is still to be sent.
  std::string first;
  int64_t id = 0;
  {
    std::vector<DocPtr> rest(std::make_move_iterator(docs.begin() + static_cast<long>(end)),
                             std::make_move_iterator(docs.end()));
    docs.resize(end);
    cur->docs = std::move(rest);
    cur->pos = 0;
    id = c.st.cursors.add(std::move(cur));
  }
  return cursor_reply(id, ns, "firstBatch", docs, 0, docs.size());
}

// ---- Handshake and authentication ------------------------------------------------------------

Array user_mechanisms(const User& u) {
  Array a;
  if (u.sha1.iterations > 0) a.push_back(Value("SCRAM-SHA-1"));
  if (u.sha256.iterations > 0) a.push_back(Value("SCRAM-SHA-256"));
  return a;
}

std::string cmd_hello(Ctx& c, bool legacy_name) {
  Document d;
  d.append("helloOk", true);
  d.append(legacy_name ? "ismaster" : "isWritablePrimary", true);
  d.append("maxBsonObjectSize", wire::kMaxBsonObjectSize);
  d.append("maxMessageSizeBytes", wire::kMaxMessageSize);
  d.append("maxWriteBatchSize", wire::kMaxWriteBatchSize);
  d.append("localTime", core::DateTime{c.st.clock.now_ms()});
  d.append("connectionId", c.s.connection_id);
  d.append("minWireVersion", int32_t{0});
  d.append("maxWireVersion", int32_t{17});
  d.append("readOnly", false);
  if (const Value* m = c.cmd.get("saslSupportedMechs"); m && m->is_string()) {
    const std::string& full = m->as_string();
    auto dot = full.find('.');
    std::string user = dot == std::string::npos ? full : full.substr(dot + 1);
    if (auto u = c.st.auth ? c.st.users.find(user) : std::nullopt) d.append("saslSupportedMechs", user_mechanisms(*u));
  }
  return ok_reply(std::move(d));
}

std::string payload_text(const Value* p) {
  if (!p) fail(9, "missing payload");
  if (p->is_string()) return p->as_string();
  if (p->is_opaque() && p->as_opaque().type() == BSON_TYPE_BINARY) {
    const std::string& raw = p->as_opaque().raw();
    if (raw.size() < 5) fail(9, "bad payload");
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(raw[static_cast<size_t>(i)]);
    if (raw.size() < 5 + len) fail(9, "bad payload");
    return raw.substr(5, len);
  }
  fail(14, "payload must be binary");
}

Value binary_payload(const std::string& s) {
  std::string raw;
  uint32_t len = static_cast<uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  raw.push_back('\0');
  raw.append(s);
  return Value(core::Opaque(BSON_TYPE_BINARY, raw));
}

[[noreturn]] void auth_failed(Ctx& c) {
  c.s.scram.reset();
  spdlog::warn("connection {}: authentication failed", c.s.connection_id);
  fail(18, "Authentication failed.");
}

std::string cmd_sasl_start(Ctx& c) {
  const Value* mech = c.cmd.get("mechanism");
  if (!mech || !mech->is_string()) fail(9, "saslStart needs a mechanism");
  ScramMech m;
  if (mech->as_string() == "SCRAM-SHA-256") m = ScramMech::kSha256;
  else if (mech->as_string() == "SCRAM-SHA-1") m = ScramMech::kSha1;
  else fail(2, "Received authentication for mechanism " + mech->as_string() + " which is unknown or not enabled");
  if (c.db != "admin" && c.db != "$external") {
    // Users live in admin; other databases know none.
    auth_failed(c);
  }
  std::string payload = payload_text(c.cmd.get("payload"));
  c.s.scram = std::make_unique<ScramConversation>(m, c.st.users);
  auto first = c.s.scram->start(payload);
  if (!first) auth_failed(c);
  c.s.conversation_id = 1;
  Document d;
  d.append("conversationId", int32_t{1});
  d.append("done", false);
  d.append("payload", binary_payload(*first));
  return ok_reply(std::move(d));
}

std::string cmd_sasl_continue(Ctx& c) {
  if (!c.s.scram) fail(17, "No SASL session state found");
  std::string payload = payload_text(c.cmd.get("payload"));
  if (c.s.scram->authenticated()) {
    // The empty final exchange of clients that did not skip it.
    c.s.authenticated = true;
    c.s.user = c.s.scram->user();
    c.s.scram.reset();
    Document d;
    d.append("conversationId", int32_t{1});
    d.append("done", true);
    d.append("payload", binary_payload(""));
    return ok_reply(std::move(d));
  }
  auto final_msg = c.s.scram->finish(payload);
  if (!final_msg) auth_failed(c);
  c.s.authenticated = true;
  c.s.user = c.s.scram->user();
  Document d;
  d.append("conversationId", int32_t{1});
  d.append("done", true);
  d.append("payload", binary_payload(*final_msg));
  c.s.scram.reset();
  return ok_reply(std::move(d));
}

std::string cmd_build_info(Ctx& c) {
  Document d;
  d.append("version", "6.0.0");
  d.append("gitVersion", DOCSTORE_GIT_VERSION);
  d.append("versionArray", Array{Value(int32_t{6}), Value(int32_t{0}), Value(int32_t{0}), Value(int32_t{0})});
  d.append("bits", int32_t{64});
  d.append("debug", false);
  d.append("maxBsonObjectSize", wire::kMaxBsonObjectSize);
  d.append("storageEngines", Array{Value("docstore")});
  return ok_reply(std::move(d));
}

// ---- Reads ------------------------------------------------------------------------------------------

// What a read depends on, recorded while it lives (its own entry of c.recording).
struct Recorder {
  Ctx& c;
  Ctx::Recording rec;
  explicit Recorder(Ctx& ctx) : c(ctx) { c.recording.push_back(&rec); }
  ~Recorder() { c.recording.pop_back(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
};

// The fields of a command that make its result (all but the session's and the time limit), and
// the values its `let` took.
std::string read_cache_key(const Ctx& c) {
  std::string key = c.name;
  key += '\0';
  for (const auto& [k, v] : c.cmd) {
    if (k == "lsid" || k == "$clusterTime" || k == "txnNumber" || k == "maxTimeMS" || k == "comment") continue;
    key += k;
    key += '\0';
    query::exact_key(key, v);
  }
  query::exact_key(key, Value(c.env.let));
  return key;
}

// The key a read's result is kept under, its clock reads (`reads`: what of the command can name
// the clock) recorded; nullopt when the result cannot be kept (random draws).
std::optional<std::string> kept_key(Ctx& c, const Array& reads, Recorder& recorder) {
  auto clock = std::make_shared<const query::ClockReads>(reads);
  if (clock->random()) return std::nullopt;
  std::optional<std::string> clock_key = clock->key(c.env);
  if (!clock_key) return std::nullopt;
  if (clock->reads_clock()) recorder.rec.clocks.push_back({clock, std::move(*clock_key)});
  return read_cache_key(c);
}

std::shared_ptr<const std::vector<DocPtr>> kept_read(Ctx& c, const std::string& key) {
  ReadCache::Shard& rc = c.st.reads.shard(key);
  std::lock_guard lk(rc.mu);
  auto it = rc.entries.find(key);
  if (it == rc.entries.end()) return nullptr;
  if (!sources_unchanged(*c.st.store, it->second.sources) || !clocks_unchanged(c.env, it->second.clocks)) return nullptr;
  return it->second.docs;
}

void keep_read(Ctx& c, const std::string& key, const Ctx::Recording& rec, std::shared_ptr<const std::vector<DocPtr>> docs) {
  size_t bytes = key.size();
  for (const auto& d : *docs) bytes += d->size();
  if (bytes > ReadCache::kMaxEntryBytes) return;
  ReadCache::Shard& rc = c.st.reads.shard(key);
  std::lock_guard lk(rc.mu);
  if (auto it = rc.entries.find(key); it != rc.entries.end()) {
    rc.bytes -= it->second.bytes;
    rc.entries.erase(it);
  }
  if (rc.entries.size() >= ReadCache::kMaxEntries || rc.bytes + bytes > ReadCache::kMaxBytes) {
    rc.entries.clear();
    rc.bytes = 0;
  }
  rc.entries.emplace(key, ReadCache::Entry{rec.sources, rec.clocks, std::move(docs), bytes});
  rc.bytes += bytes;
}

std::string cmd_find(Ctx& c) {
  check_fields(c.cmd, "find",
               {"filter", "projection", "sort", "skip", "limit", "batchSize", "singleBatch", "hint", "let",
                "allowDiskUse", "noCursorTimeout", "collation", "returnKey", "showRecordId", "tailable",
                "awaitData", "allowPartialResults", "max", "min", "oplogReplay"});
  std::string coll = coll_name(c.cmd, "find");
  check_collation(c.cmd);
  Document empty;
  const Document* filter = opt_doc(c.cmd, "filter", "find");
  const Document* projection = opt_doc(c.cmd, "projection", "find");
  const Document* sort = opt_doc(c.cmd, "sort", "find");
  int64_t skip = opt_int(c.cmd, "skip", 0, "find");
  int64_t limit = opt_int(c.cmd, "limit", 0, "find");
  int64_t batch = opt_int(c.cmd, "batchSize", 101, "find");
  bool single = opt_bool(c.cmd, "singleBatch", false, "find");
  bool no_timeout = opt_bool(c.cmd, "noCursorTimeout", false, "find");
  for (const char* unsupported : {"returnKey", "showRecordId", "tailable", "awaitData", "max", "min", "oplogReplay"})
    if (opt_bool(c.cmd, unsupported, false, "find")) fail(2, std::string("find option '") + unsupported + "' is not supported");
  if (skip < 0) fail(51024, "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(skip) + "'");
  if (batch < 0) fail(51024, "BSON field 'batchSize' value must be >= 0, actual value '" + std::to_string(batch) + "'");
  if (limit < 0) {
    single = true;
    limit = -limit;
  }
  setup_env(c, opt_doc(c.cmd, "let", "find"));
  query::Matcher m(filter ? *filter : empty, &c.env);
  std::optional<query::SortSpec> ss;
  if (sort && !sort->empty()) ss.emplace(*sort);
  std::optional<query::Projection> proj;
  if (projection && !projection->empty()) proj.emplace(*projection, &c.env, &m);
  if (const Value* h = c.cmd.get("hint")) {
    bool ok = false;
    if (h->is_string()) ok = h->as_string() == "_id_";
    else if (h->is_document()) {
      const Document& hd = h->as_document();
      ok = hd.empty() || (hd.size() == 1 && (hd.fields()[0].first == "$natural" || hd.fields()[0].first == "_id"));
    }
    if (!ok)
      if (CollPtr hc = c.st.store->get(c.db, coll))
        for (const auto& ix : hc->indexes())
          ok |= (h->is_string() && h->as_string() == ix.name) || (h->is_document() && h->as_document() == ix.key);
    if (!ok) fail(2, "error processing query: planner returned error :: caused by :: hint provided does not correspond to an existing index");
  }

  // A result kept from an earlier run of the same find over the same data (a point read by `_id`
  // costs less than keeping it).
  std::optional<std::string> kept_as;
  Recorder recorder(c);
  if (const Value* id = m.id_equality(); !(id && is_plain_id_value(*id))) {
    Array reads;
    if (filter) reads.emplace_back(*filter);
    if (projection) reads.emplace_back(*projection);
    kept_as = kept_key(c, reads, recorder);
  }
  if (kept_as)
    if (auto hit = kept_read(c, *kept_as)) return reply_with_cursor(c, ns_of(c, coll), *hit, batch, single, no_timeout);
  auto reply = [&](std::vector<DocPtr> out) {
    if (kept_as && recorder.rec.cacheable) keep_read(c, *kept_as, recorder.rec, std::make_shared<const std::vector<DocPtr>>(out));
    return reply_with_cursor(c, ns_of(c, coll), std::move(out), batch, single, no_timeout);
  };

  CollPtr cp = c.st.store->get(c.db, coll);
  if (!cp) record_source(c, c.db, coll, nullptr, 0);
  else if (cp->kind != CollKind::kView) record_source(c, c.db, coll, cp, cp->version());  // before the scan: never newer
  // A time-series document shares its block's memory: kept, it would hold the whole block.
  if (cp && cp->kind == CollKind::kTimeSeries) recorder.rec.cacheable = false;
  std::vector<DocPtr> docs;
  bool reverse = ss && ss->natural() && ss->natural_direction() < 0;
  bool sorted = ss && !ss->natural();
  if (cp && cp->kind == CollKind::kView) {
    // A view's find is an aggregation: $slice, $elemMatch and positional paths are not find
    // operators there, as in MongoDB.
    if (proj && proj->uses_find_operators())
      proj.emplace(*projection, &c.env, &m, query::Projection::Kind::Aggregate);
    ViewDocs all = run_view(c, *cp, 1);
    std::vector<size_t> hits;
    size_t seen = 0;
    for (size_t i = 0; i < all->docs.size(); ++i) {
      if ((++seen & 1023) == 0) check_deadline();
      if (m.matches(all->docs[i])) hits.push_back(i);
    }
    if (reverse) std::reverse(hits.begin(), hits.end());
    // An inclusion or computed projection works on the documents themselves, rather than on
    // their encoding parsed back (the same documents): each is encoded once, projected. Every
    // document is still measured whole first, and one that could not round-trip takes the
    // plain way, so what is refused, and how, stays as it was.
    bool direct = proj && !proj->top_level_exclusions();
    // A kept result is encoded once, whole, for every read that sends its documents as they are.
    if (const std::vector<DocPtr>* whole = sorted || direct || !all->kept ? nullptr : all->encoded()) {
      docs.reserve(hits.size());
      for (size_t i : hits) docs.push_back((*whole)[i]);
    } else {
      std::vector<Document> sorted_docs;
      std::vector<const Document*> matched;
      matched.reserve(hits.size());
      if (sorted) {
        for (size_t i : hits) sorted_docs.push_back(all->docs[i]);
        ss->sort(sorted_docs, 0, [] { check_deadline(); });
        for (const auto& d : sorted_docs) matched.push_back(&d);
      } else {
        for (size_t i : hits) matched.push_back(&all->docs[i]);
      }
      for (size_t i = 0; direct && i < matched.size(); ++i) {
        auto n = core::bson_size(*matched[i]);
        direct = n && *n <= static_cast<size_t>(wire::kMaxBsonObjectSize) + 16 * 1024;
      }
      if (direct) {
        size_t from = std::min(matched.size(), static_cast<size_t>(std::max<int64_t>(skip, 0)));
        size_t to = limit > 0 ? std::min(matched.size(), from + static_cast<size_t>(limit)) : matched.size();
        return reply(encode_all(matched, from, to, &*proj));
      }
      docs = encode_all(matched, 0, matched.size(), nullptr);
    }
  } else if (cp) {
    size_t stop = (!sorted && limit > 0) ? static_cast<size_t>(skip + limit) : 0;
    docs = scan(*cp, filter ? *filter : empty, m, &c.env, reverse, stop);
    if (sorted) {
      // Stable sort by the sort document on the stored documents.
      std::vector<std::pair<std::vector<Value>, DocPtr>> keyed;
      keyed.reserve(docs.size());
      size_t steps = 0;
      for (auto& d : docs) {
        if ((++steps & 1023) == 0) check_deadline();
        std::vector<Value> k;
        Document dd = d->doc();
        for (size_t i = 0; i < ss->keys().size(); ++i) k.push_back(ss->key_of(dd, i));
        keyed.emplace_back(std::move(k), d);
      }
      const auto& keys = ss->keys();
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if ((++steps & 4095) == 0) check_deadline();
        for (size_t i = 0; i < keys.size(); ++i) {
          int r = query::compare_values(a.first[i], b.first[i]);
          if (r != 0) return keys[i].direction < 0 ? r > 0 : r < 0;
        }
        return false;
      });
      for (size_t i = 0; i < docs.size(); ++i) docs[i] = keyed[i].second;
    }
  }
  if (skip > 0) {
    if (static_cast<size_t>(skip) >= docs.size()) docs.clear();
    else docs.erase(docs.begin(), docs.begin() + skip);
  }
  if (limit > 0 && docs.size() > static_cast<size_t>(limit)) docs.resize(static_cast<size_t>(limit));
  if (proj) {
    const auto drop = proj->top_level_exclusions();
    std::string scratch;
    for (auto& d : docs) {
      if (drop)
        if (auto stripped = without_fields(d, *drop, scratch)) {
          d = std::move(*stripped);
          continue;
        }
      d = doc_from(proj->apply(d->doc()));
    }
  }
  return reply(std::move(docs));
}

std::string cmd_get_more(Ctx& c) {
  check_fields(c.cmd, "getMore", {"collection", "batchSize", "term", "lastKnownCommittedOpTime"});
  const Value& idv = c.cmd.fields().front().second;
  if (!idv.is_int64()) fail(14, "BSON field 'getMore.getMore' is the wrong type, expected type 'long'");
  const Value* collv = c.cmd.get("collection");
  if (!collv || !collv->is_string()) fail(40414, "BSON field 'getMore.collection' is missing but a required field");
  int64_t batch = opt_int(c.cmd, "batchSize", 0, "getMore");
  if (batch < 0) fail(51024, "BSON field 'batchSize' value must be >= 0");
  int64_t id = idv.as_int64();
  auto cur = c.st.cursors.take(id);
  if (!cur) fail(43, "cursor id " + std::to_string(id) + " not found");
  std::string ns = ns_of(c, collv->as_string());
  if (cur->ns != ns) {
    c.st.cursors.put_back(std::move(cur));
    fail(13, "Requested getMore on namespace '" + ns + "', but cursor belongs to a different namespace");
  }
  if (cur->user != c.s.user) {
    c.st.cursors.put_back(std::move(cur));
    fail(13, "cursor id " + std::to_string(id) + " was not created by the authenticated user");
  }
  size_t end = batch_end(cur->docs, cur->pos, static_cast<size_t>(batch));
  size_t from = cur->pos;
  cur->pos = end;
  cur->last_used = Clock::now();
  if (end >= cur->docs.size()) {
    std::string r = cursor_reply(0, cur->ns, "nextBatch", cur->docs, from, end);
    return r;
  }
  std::string r = cursor_reply(id, cur->ns, "nextBatch", cur->docs, from, end);
  // Release what was sent.
  for (size_t i = from; i < end; ++i) cur->docs[i].reset();
  c.st.cursors.put_back(std::move(cur));
  return r;
}

std::string cmd_kill_cursors(Ctx& c) {
  check_fields(c.cmd, "killCursors", {"cursors"});
  coll_name(c.cmd, "killCursors");
  const Array* ids = opt_array(c.cmd, "cursors", "killCursors");
  if (!ids) fail(40414, "BSON field 'killCursors.cursors' is missing but a required field");
  Array killed, not_found;
  // Like getMore: only the caller's own cursors of the collection named (another's is not found).
  const std::string ns = ns_of(c, c.cmd.fields().front().second.as_string());
  for (const auto& v : *ids) {
    if (!v.is_int64()) fail(14, "cursor ids must be longs");
    (c.st.cursors.kill(v.as_int64(), ns, c.s.user) ? killed : not_found).push_back(v);
  }
  Document d;
  d.append("cursorsKilled", killed);
  d.append("cursorsNotFound", not_found);
  d.append("cursorsAlive", Array{});
  d.append("cursorsUnknown", Array{});
  return ok_reply(std::move(d));
}

std::vector<Document> matching_docs(Ctx& c, const std::string& coll, const Document& filter) {
  CollPtr cp = c.st.store->get(c.db, coll);
  std::vector<Document> out;
  query::Matcher m(filter, &c.env);  // a bad filter is an error even where nothing is read
  if (!cp) return out;
  if (cp->kind == CollKind::kView) {
    for (const auto& d : run_view(c, *cp, 1)->docs)
      if (m.matches(d)) out.push_back(d);
    return out;
  }
  for (auto& d : scan(*cp, filter, m, &c.env, false, 0)) out.push_back(d->doc());
  return out;
}

std::string cmd_count(Ctx& c) {
  check_fields(c.cmd, "count", {"query", "limit", "skip", "hint", "collation", "fields"});
  std::string coll = coll_name(c.cmd, "count");
  check_collation(c.cmd);
  Document empty;
  const Document* q = opt_doc(c.cmd, "query", "count");
  int64_t limit = opt_int(c.cmd, "limit", 0, "count");
  int64_t skip = opt_int(c.cmd, "skip", 0, "count");
  if (skip < 0) fail(2, "skip value is negative in count query");
  setup_env(c, nullptr);
  int64_t n = 0;
  CollPtr cp = c.st.store->get(c.db, coll);
  if (cp && cp->kind != CollKind::kView && (!q || q->empty())) {
    n = static_cast<int64_t>(cp->count());
  } else if (cp && cp->kind != CollKind::kView) {
    query::Matcher m(*q, &c.env);
    n = static_cast<int64_t>(count_matching(*cp, *q, m, &c.env));
  } else if (cp) {
    n = static_cast<int64_t>(matching_docs(c, coll, q ? *q : empty).size());
  } else if (q && !q->empty()) {
    query::Matcher m(*q, &c.env);  // a bad filter is an error even where nothing is counted
  }
  n = std::max<int64_t>(0, n - skip);
  if (limit != 0) n = std::min<int64_t>(n, std::llabs(limit));
  Document d;
  d.append("n", static_cast<int32_t>(n));
  return ok_reply(std::move(d));
}

std::string cmd_distinct(Ctx& c) {
  check_fields(c.cmd, "distinct", {"key", "query", "collation", "hint"});
  std::string coll = coll_name(c.cmd, "distinct");
  check_collation(c.cmd);
  const Value* key = c.cmd.get("key");
  if (!key || !key->is_string()) fail(14, "BSON field 'distinct.key' is missing or not a string");
  Document empty;
  const Document* q = opt_doc(c.cmd, "query", "distinct");
  setup_env(c, nullptr);
  auto docs = matching_docs(c, coll, q ? *q : empty);
  auto path = query::split_path(key->as_string());
  std::unordered_set<std::string> seen;
  Array values;
  auto add = [&](const Value& v) {
    if (seen.insert(query::value_key(v)).second) values.push_back(v);
  };
  for (auto& d : docs) {
    Value root(d);
    query::for_each_path_value(root, path, [&](const Value* v) {
      if (!v) return false;
      if (v->is_array()) {
        for (const auto& e : v->as_array()) add(e);
      } else {
        add(*v);
      }
      return false;
    });
  }
  Document r;
  r.append("values", std::move(values));
  return ok_reply(std::move(r));
}


// The pipeline the drivers send for countDocuments ([$match, $skip?, $limit?, $group {_id: const,
// n: {$sum: 1}}]) counts in place instead of copying every matching document.
std::optional<std::string> count_shape(Ctx& c, const std::string& coll, const Array& stages) {
  if (stages.size() < 2 || stages.size() > 4) return std::nullopt;
  auto stage = [&](size_t i, const char* name) -> const Value* {
    const Value& s = stages[i];
    if (!s.is_document() || s.as_document().size() != 1 || s.as_document().fields()[0].first != name) return nullptr;
    return &s.as_document().fields()[0].second;
  };
  const Value* match = stage(0, "$match");
  const Value* group = stage(stages.size() - 1, "$group");
  if (!match || !match->is_document() || !group || !group->is_document()) return std::nullopt;
  int64_t skip = 0, limit = -1;
  for (size_t i = 1; i + 1 < stages.size(); ++i) {
    if (const Value* v = stage(i, "$skip"); v && v->is_number() && limit < 0) skip += v->integer();
    else if (const Value* l = stage(i, "$limit"); l && l->is_number() && l->integer() > 0) limit = l->integer();
    else return std::nullopt;
  }
  const Document& g = group->as_document();
  if (g.size() != 2 || g.fields()[0].first != "_id") return std::nullopt;
  const Value& id = g.fields()[0].second;
  if (!id.is_number() && !id.is_null()) return std::nullopt;
  const Value& acc = g.fields()[1].second;
  if (!acc.is_document() || acc.as_document().size() != 1 || acc.as_document().fields()[0].first != "$sum" ||
      !acc.as_document().fields()[0].second.is_int32() || acc.as_document().fields()[0].second.as_int32() != 1)
    return std::nullopt;
  CollPtr cp = c.st.store->get(c.db, coll);
  if (cp && cp->kind == CollKind::kView) return std::nullopt;
  int64_t n = 0;
  if (cp) {
    query::Matcher m(match->as_document(), &c.env);
    n = static_cast<int64_t>(count_matching(*cp, match->as_document(), m, &c.env));
  }
  n = std::max<int64_t>(0, n - skip);
  if (limit >= 0) n = std::min(n, limit);
  std::vector<DocPtr> docs;
  if (n > 0) {
    Document d;
    d.append("_id", id);
    if (n <= INT32_MAX) d.append(g.fields()[1].first, static_cast<int32_t>(n));
    else d.append(g.fields()[1].first, n);
    docs.push_back(doc_from(std::move(d)));
  }
  return cursor_reply(0, ns_of(c, coll), "firstBatch", docs, 0, docs.size());
}

// Writes aggregation results for $out (replace the target) or $merge (per document).
void write_out(Ctx& c, const Document& stage, std::vector<Document> docs) {
  const auto& [name, arg] = stage.fields()[0];
  std::string db = c.db, coll;
  const Value* target = &arg;
  Document merge;
  if (name == "$merge") {
    if (arg.is_string()) merge.append("into", arg);
    else if (arg.is_document()) merge = arg.as_document();
    else fail(51182, "$merge requires a string or object argument");
    target = merge.get("into");
    if (!target) fail(51182, "$merge requires 'into'");
  }
  if (target->is_string()) coll = target->as_string();
  else if (target->is_document()) {
    const Document& t = target->as_document();
    if (const Value* d = t.get("db"); d && d->is_string()) db = d->as_string();
    if (const Value* n = t.get("coll"); n && n->is_string()) coll = n->as_string();
  }
  if (coll.empty()) fail(9, name + " needs a target collection");
  std::vector<std::string> on = {"_id"};
  std::string when_matched = "merge", when_not = "insert";
  if (name == "$merge") {
    if (const Value* o = merge.get("on")) {
      on.clear();
      if (o->is_string()) on.push_back(o->as_string());
      else if (o->is_array())
        for (const auto& x : o->as_array()) on.push_back(x.as_string());
    }
    if (const Value* w = merge.get("whenMatched")) {
      if (!w->is_string()) fail(2, "docstore supports only named whenMatched modes");
      when_matched = w->as_string();
    }
    if (const Value* w = merge.get("whenNotMatched")) when_not = w->as_string();
  }
  int64_t now = c.st.clock.now_ms();
  refuse_users_collection(db, coll, "write");
  uint64_t lsn;
  {
    Store::WriteScope ws(*c.st.store, db, coll, true);
    Collection* cl = ws.coll();
    if (cl->kind != CollKind::kCollection) fail(166, "Namespace " + cl->ns() + " is not a collection");
    if (name == "$out") {
      cl->clear();
      ws.log(WriteOp::kClear, "");
    }
    for (auto& d : docs) {
      if (!d.contains("_id")) {
        Document r;
        r.append("_id", Value(make_oid(now)));
        for (auto& [k, v] : d) r.append(k, std::move(v));
        d = std::move(r);
      } else if (d.fields().front().first != "_id") {
        Document r;
        r.append("_id", *d.get("_id"));
        for (auto& [k, v] : d)
          if (k != "_id") r.append(k, std::move(v));
        d = std::move(r);
      }
      std::optional<size_t> slot;
      if (name == "$merge") {
        if (on.size() == 1 && on[0] == "_id") {
          slot = cl->slot_of(id_key_of(*d.get("_id")));
        } else {
          Document f;
          for (const auto& k : on) f.append(k, d.get(k) ? *d.get(k) : Value());
          query::Matcher m(f, &c.env);
          for (size_t s = 0; s < cl->slot_count(); ++s)
            if (DocPtr x = cl->at_slot(s); x && matches(m, x)) {
              slot = s;
              break;
            }
        }
      }
      if (slot) {
        DocPtr old = cl->at_slot(*slot);
        if (when_matched == "keepExisting") continue;
        if (when_matched == "fail") fail(11000, dup_key_msg(*cl, *old->id()));
        Document nd;
        if (when_matched == "replace") {
          nd.append("_id", *old->id());
          for (auto& [k, v] : d)
            if (k != "_id") nd.append(k, v);
        } else if (when_matched == "merge") {
          nd = old->doc();
          for (auto& [k, v] : d) nd.set(k, v);
        } else {
          fail(2, "Enumeration value '" + when_matched + "' for field 'whenMatched' is not a valid value.");
        }
        std::string bytes = core::to_bson_bytes(nd);
        check_made(bytes);
        ws.log(WriteOp::kUpdate, bytes);
        cl->replace_slot(*slot, make_doc(bytes));
        continue;
      }
      if (when_not == "discard") continue;
      if (when_not == "fail") fail(13113, "$merge could not find a matching document in the target collection");
      std::string bytes = core::to_bson_bytes(d);
      check_made(bytes);
      DocPtr nd = make_doc(bytes);
      if (cl->slot_of(id_key_of(*d.get("_id")))) fail(11000, dup_key_msg(*cl, *d.get("_id")));
      ws.log(WriteOp::kInsert, bytes);
      cl->insert(std::move(nd));
    }
    lsn = ws.commit();
  }
  defer_durable(c, lsn, std::nullopt);
}

// Aggregations parsed once for every command that sends them again (an engine pass sends the
// same pipelines many times a second; a Pipeline is immutable once built and runs on several
// threads at once). Keyed by the stages' bytes and the names of the command's variables (parsing
// refuses a variable the command does not define); large pipelines are parsed each time.
std::shared_ptr<const query::Pipeline> parsed_pipeline(const Array& stages, const Document& let) {
  constexpr size_t kMaxEntries = 256, kMaxKey = 16 * 1024;
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const query::Pipeline>> cache;  // guarded by mu
  Document holder;
  holder.append("", Value(stages));
  Array names;
  for (const auto& [name, value] : let) names.push_back(Value(name));
  holder.append("let", Value(std::move(names)));
  std::optional<std::string> key;
  if (auto n = core::bson_size(holder); n && *n <= kMaxKey) key = core::to_bson_bytes(holder);
  if (key) {
    std::lock_guard lk(mu);
    if (auto it = cache.find(*key); it != cache.end()) return it->second;
  }
  auto p = std::make_shared<const query::Pipeline>(stages);  // parsed outside the lock; throws as parsing does
  if (key) {
    std::lock_guard lk(mu);
    if (cache.size() >= kMaxEntries) cache.clear();
    cache.emplace(std::move(*key), p);
  }
  return p;
}

std::string aggregate_reply(Ctx& c, const std::string& coll, const std::vector<DocPtr>& docs, int64_t batch);

std::string cmd_aggregate(Ctx& c) {
  check_fields(c.cmd, "aggregate",
               {"pipeline", "cursor", "allowDiskUse", "let", "hint", "collation", "bypassDocumentValidation",
                "explain"});
  const Value& target = c.cmd.fields().front().second;
  const Array* stages = opt_array(c.cmd, "pipeline", "aggregate");
  if (!stages) fail(40414, "BSON field 'aggregate.pipeline' is missing but a required field");
  if (opt_bool(c.cmd, "explain", false, "aggregate")) fail(2, "explain is not supported");
  const Document* cursor = opt_doc(c.cmd, "cursor", "aggregate");
  if (!cursor) fail(9, "The 'cursor' option is required, except for aggregate with the explain argument");
  check_collation(c.cmd);
  int64_t batch = 101;
  for (const auto& [k, v] : *cursor) {
    if (k == "batchSize") {
      if (!v.is_number()) fail(14, "cursor.batchSize must be a number");
      batch = v.integer();
      if (batch < 0) fail(51024, "BSON field 'batchSize' value must be >= 0");
    } else {
      fail(40415, "BSON field 'aggregate.cursor." + k + "' is an unknown field.");
    }
  }
  setup_env(c, opt_doc(c.cmd, "let", "aggregate"));
  // $out and $merge end a pipeline: the stages before them run here, the write is ours.
  Array body = *stages;
  std::optional<Document> out_stage;
  if (!body.empty() && body.back().is_document() && body.back().as_document().size() == 1) {
    const std::string& last = body.back().as_document().fields()[0].first;
    if (last == "$out" || last == "$merge") {
      out_stage = body.back().as_document();
      body.pop_back();
    }
  }
  for (const auto& st : body)
    if (st.is_document() && st.as_document().size() == 1 &&
        (st.as_document().fields()[0].first == "$out" || st.as_document().fields()[0].first == "$merge"))
      fail(40601, st.as_document().fields()[0].first + " can only be the final stage in the pipeline");
  std::shared_ptr<const query::Pipeline> parsed = parsed_pipeline(body, c.env.let);
  const query::Pipeline& p = *parsed;
  std::string coll;
  if (target.is_string()) coll = coll_name(c.cmd, "aggregate");
  else if (target.is_number() && target.number() == 1) coll = "$cmd.aggregate";
  else fail(73, "aggregate needs a collection name or 1");
  if (target.is_string() && !out_stage)
    if (auto counted = count_shape(c, coll, body)) return *counted;
  // A result kept from an earlier run of the same command over the same data.
  Recorder recorder(c);
  std::optional<std::string> kept_as;
  if (!out_stage) kept_as = kept_key(c, body, recorder);
  if (kept_as)
    if (auto hit = kept_read(c, *kept_as))
      return aggregate_reply(c, coll, *hit, batch);
  std::vector<Document> input;
  std::optional<std::vector<Document>> ran;
  if (target.is_string()) {
    CollPtr cp = c.st.store->get(c.db, coll);
    if (!cp) record_source(c, c.db, coll, nullptr, 0);
    if (cp && cp->kind == CollKind::kView) {
      // The view's documents stay where they are (often a cached result): the pipeline copies
      // only what its first stage keeps.
      ViewDocs vd = run_view(c, *cp, 1);
      ran = p.run(
          [&](const query::Pipeline::Sink& sink) {
            size_t seen = 0;
            for (const auto& d : vd->docs) {
              if ((++seen & 1023) == 0) check_deadline();
              if (!sink(d)) break;
            }
          },
          c.env, vd->docs.size());
    } else if (cp) {
      record_source(c, c.db, coll, cp, cp->version());  // the version before the scan: never newer
      Document empty;
      const Document* lm = p.leading_match();
      query::Matcher m(lm ? *lm : empty, &c.env);
      // The documents the leading $match keeps (tested on their bytes) are parsed only then,
      // and that $match is not applied to them again.
      std::vector<DocPtr> picked = scan(*cp, lm ? *lm : empty, m, &c.env, false, 0);
      ran = p.run(picked.size(), [&](size_t i) { return parse_for(p, picked[i], lm != nullptr); }, c.env, lm != nullptr);
    }
  }
  std::vector<Document> out = ran ? std::move(*ran) : p.run(std::move(input), c.env);
  check_deadline();
  if (out_stage) {
    write_out(c, *out_stage, std::move(out));
    return cursor_reply(0, ns_of(c, coll), "firstBatch", {}, 0, 0);
  }
  auto docs = std::make_shared<std::vector<DocPtr>>();
  docs->reserve(out.size());
  for (auto& d : out) docs->push_back(doc_from(std::move(d)));
  if (kept_as && recorder.rec.cacheable) keep_read(c, *kept_as, recorder.rec, docs);
  return aggregate_reply(c, coll, *docs, batch);
}

std::string aggregate_reply(Ctx& c, const std::string& coll, const std::vector<DocPtr>& docs, int64_t batch) {
  // The batchSize key of the command applies through cursor.batchSize here.
  size_t end = batch == 0 ? 0 : batch_end(docs, 0, static_cast<size_t>(batch));
  std::string ns = ns_of(c, coll);
  if (end >= docs.size()) return cursor_reply(0, ns, "firstBatch", docs, 0, end);
  auto cur = std::make_unique<Cursor>();
  cur->ns = ns;
  cur->user = c.s.user;
  cur->last_used = Clock::now();
  cur->docs.assign(docs.begin() + static_cast<long>(end), docs.end());
  int64_t id = c.st.cursors.add(std::move(cur));
  return cursor_reply(id, ns, "firstBatch", docs, 0, end);
}

// ---- Writes ---------------------------------------------------------------------------------------

struct WriteError {
  size_t index;
  int code;
  std::string msg;
  std::optional<Value> id;
  std::optional<Document> key_pattern, key_value;
};

Document write_error_doc(const WriteError& e) {
  Document d;
  d.append("index", static_cast<int32_t>(e.index));
  d.append("code", static_cast<int32_t>(e.code));
  if (e.code == 11000 && e.key_pattern && e.key_value) {
    d.append("keyPattern", *e.key_pattern);
    d.append("keyValue", *e.key_value);
  } else if (e.code == 11000 && e.id) {
    Document kp;
    kp.append("_id", int32_t{1});
    Document kv;
    kv.append("_id", *e.id);
    d.append("keyPattern", kp);
    d.append("keyValue", kv);
  }
  d.append("errmsg", e.msg);
  return d;
}

std::string dup_key_msg(const Collection& coll, const Value& id) {
  return "E11000 duplicate key error collection: " + coll.ns() + " index: _id_ dup key: { _id: " + show(id) + " }";
}

// Throws WriteError 11000 when doc breaks a unique secondary index.
void check_unique(const Collection& cl, const Document& doc, std::optional<size_t> self, size_t index) {
  Document kv;
  const IndexSpec* ix = cl.unique_conflict(doc, self, &kv);
  if (!ix) return;
  std::string msg = "E11000 duplicate key error collection: " + cl.ns() + " index: " + ix->name + " dup key: { ";
  bool first = true;
  for (const auto& [k, v] : kv) {
    if (!first) msg += ", ";
    msg += k + ": " + show(v);
    first = false;
  }
  msg += " }";
  WriteError e{index, 11000, msg, std::nullopt, ix->key, kv};
  throw e;
}

CommandError as_command_error(const WriteError& we) {
  CommandError e{we.code, we.msg, std::nullopt};
  if (we.key_pattern && we.key_value) e.extra = Document{{"keyPattern", *we.key_pattern}, {"keyValue", *we.key_value}};
  return e;
}

void check_size(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(wire::kMaxBsonObjectSize))
    fail(10334, "object to insert too large. size in bytes: " + std::to_string(bytes.size()) +
                    ", max size: " + std::to_string(wire::kMaxBsonObjectSize));
}

// A document an update or a pipeline made: no larger, and nested no deeper, than an insert may
// store (a long dotted path builds one level per component).
void check_made(std::string_view bytes) {
  check_size(bytes);
  if (!core::nesting_within_limit(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
    fail(22, "the document would be nested deeper than 1000 levels, which no insert may store");
}

void finish_write(Ctx& c, Document& reply, std::vector<WriteError>& errors, uint64_t lsn, const WriteConcern& wc) {
  defer_durable(c, lsn, wc.j);
  if (!errors.empty()) {
    Array we;
    for (auto& e : errors) we.push_back(Value(write_error_doc(e)));
    reply.append("writeErrors", std::move(we));
  }
}

std::string cmd_insert(Ctx& c) {
  check_fields(c.cmd, "insert", {"documents", "ordered", "bypassDocumentValidation"});
  std::string coll = coll_name(c.cmd, "insert");
  WriteConcern wc = parse_write_concern(c.cmd);
  bool ordered = opt_bool(c.cmd, "ordered", true, "insert");
  opt_bool(c.cmd, "bypassDocumentValidation", false, "insert");
  opt_array(c.cmd, "documents", "insert");
  Array* docs = c.cmd.get("documents") ? &c.cmd.get("documents")->as_array() : nullptr;
  if (!docs) fail(40414, "BSON field 'insert.documents' is missing but a required field");
  if (docs->size() > static_cast<size_t>(wire::kMaxWriteBatchSize))
    fail(10334, "Write batch sizes must be between 1 and 100000. Got " + std::to_string(docs->size()) + " operations.");
  std::vector<std::string_view> raw;
  bool placeholders = false;  // documents of a sequence: checked, not read (see run_request)
  for (const auto& seq : c.req.sequences)
    if (seq.identifier == "documents") {
      raw = seq.docs;
      placeholders = true;
    }
  if (raw.empty() && !docs->empty()) raw = raw_array_docs(c.req.body, "documents");
  if (raw.size() != docs->size()) fail(9, "documents must be objects");
  int64_t now = c.st.clock.now_ms();
  std::vector<WriteError> errors;
  size_t n = 0;
  uint64_t lsn;
  {
    Store::WriteScope ws(*c.st.store, c.db, coll, true);
    Collection* cl = ws.coll();
    if (cl->kind == CollKind::kView) fail(166, "Namespace " + cl->ns() + " is a view, not a collection");
    size_t logged = 0;  // each document, its operation framing and an _id that may be added
    for (auto r : raw) logged += r.size() + 5 + 17;
    ws.reserve(logged);
    std::string time_field;
    if (cl->kind == CollKind::kTimeSeries) {
      const Value* ts = cl->options.get("timeseries");
      if (ts && ts->is_document())
        if (const Value* tf = ts->as_document().get("timeField"); tf && tf->is_string()) time_field = tf->as_string();
    }
    // Fields are read from the stored bytes; the whole document only for unique indexes.
    bool any_unique = false;
    if (cl->kind == CollKind::kCollection)
      for (const auto& ix : cl->indexes()) any_unique = any_unique || ix.unique;
    for (size_t i = 0; i < docs->size(); ++i) {
      try {
        if (!(*docs)[i].is_document()) fail(14, "documents must be objects");
        Document doc;
        if (!placeholders) doc = std::move((*docs)[i].as_document());
        std::string moved;  // the bytes when _id had to be moved or made
        std::string_view bytes = raw[i];
        if (!id_first(bytes)) {
          moved = with_id_first(raw[i], placeholders ? nullptr : &doc, now);
          bytes = moved;
        }
        check_size(bytes);
        if (placeholders && any_unique) doc = core::from_bson(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const Value id = first_value(bytes);
        if (id.is_array()) fail(53, "The '_id' value cannot be of type array");
        if (query::is_regex(id)) fail(53, "can't use a regex for _id");
        if (id.is_document())
          for (const auto& [k, v] : id.as_document())
            if (!k.empty() && k[0] == '$') fail(52, "_id fields may not contain '$'-prefixed fields: " + k + " is not valid for storage.");
        if (!time_field.empty()) {
          if (!holds_date(bytes, time_field))
            fail(2, "'" + time_field + "' must be present and contain a valid BSON UTC datetime value");
          ws.log(WriteOp::kInsert, bytes);
          cl->append(bytes);
        } else {
          std::string key = id_key_of(id);
          if (cl->slot_of(key)) throw WriteError{i, 11000, dup_key_msg(*cl, id), id, std::nullopt, std::nullopt};
          if (any_unique) check_unique(*cl, doc, std::nullopt, i);
          ws.log(WriteOp::kInsert, bytes);
          cl->insert(make_doc(bytes));
        }
        ++n;
      } catch (const WriteError& e) {
        errors.push_back(e);
        if (ordered) break;
      } catch (const CommandError& e) {
        errors.push_back({i, e.code, e.message, std::nullopt, std::nullopt, std::nullopt});
        if (ordered) break;
      } catch (const query::Error& e) {
        errors.push_back({i, e.code, e.what(), std::nullopt, std::nullopt, std::nullopt});
        if (ordered) break;
      }
    }
    lsn = ws.commit();
  }
  Document reply;
  reply.append("n", static_cast<int32_t>(n));
  finish_write(c, reply, errors, lsn, wc);
  return ok_reply(std::move(reply));
}

std::string cmd_update(Ctx& c) {
  check_fields(c.cmd, "update", {"updates", "ordered", "bypassDocumentValidation", "let"});
  std::string coll = coll_name(c.cmd, "update");
  WriteConcern wc = parse_write_concern(c.cmd);
  bool ordered = opt_bool(c.cmd, "ordered", true, "update");
  opt_bool(c.cmd, "bypassDocumentValidation", false, "update");
  const Array* stmts = opt_array(c.cmd, "updates", "update");
  if (!stmts) fail(40414, "BSON field 'update.updates' is missing but a required field");
  setup_env(c, opt_doc(c.cmd, "let", "update"));
  std::vector<WriteError> errors;
  int64_t n = 0, modified = 0;
  Array upserted;
  uint64_t lsn;
  {
    Store::WriteScope ws(*c.st.store, c.db, coll, false);
    if (ws.coll() && ws.coll()->kind == CollKind::kView)
      fail(166, "Namespace " + ws.coll()->ns() + " is a view, not a collection");
    if (ws.coll() && ws.coll()->kind == CollKind::kTimeSeries)
      fail(20, "Cannot perform a non-multi update on a time-series collection");
    // One environment and one compiled update serve statement after statement while the update
    // keeps its shape (a bulk of upserts: the same $set paths, new values).
    query::EvalEnv env = c.env;
    bool env_own = false;  // env holds a statement's `c` variables
    std::optional<query::Update> last_up;
    for (size_t i = 0; i < stmts->size(); ++i) {
      try {
        if (!(*stmts)[i].is_document()) fail(14, "update statements must be objects");
        const Document& st = (*stmts)[i].as_document();
        check_stmt_fields(st, "update.updates", {"q", "u", "upsert", "multi", "arrayFilters", "hint", "collation", "c"});
        check_collation(st);
        const Value* q = st.get("q");
        const Value* u = st.get("u");
        if (!q || !q->is_document()) fail(40414, "BSON field 'update.updates.q' is missing but a required field");
        if (!u || (!u->is_document() && !u->is_array()))
          fail(40414, "BSON field 'update.updates.u' is missing but a required field");
        bool upsert = opt_bool(st, "upsert", false, "update.updates");
        bool multi = opt_bool(st, "multi", false, "update.updates");
        const Array* af = opt_array(st, "arrayFilters", "update.updates");
        if (const Document* cv = opt_doc(st, "c", "update.updates")) {
          env = c.env;
          for (const auto& [k, v] : *cv) env.let.set(k, v);
          env_own = true;
          last_up.reset();
        } else if (env_own) {
          env = c.env;
          env_own = false;
          last_up.reset();
        }
        query::Matcher m(q->as_document(), &env);
        KeyPreds kp = key_preds(q->as_document());
        if (!(last_up && !af && last_up->rebind(*u))) {
          last_up.reset();
          last_up.emplace(*u, af, &env);
        }
        const query::Update& up = *last_up;
        if (multi && up.is_replacement()) fail(9, "multi update is not supported for replacement-style update");
        // An upsert into an absent collection creates (and locks) it before matching, so that
        // concurrent claimers of one key find each other's insert: exactly one upserts.
        Collection* cl = upsert ? ws.create() : ws.coll();
        int64_t matched = 0;
        auto apply_one = [&](size_t slot, const DocPtr& old) {
          Document nd = old->doc();
          std::optional<Value> oid = nd.get("_id") ? std::optional<Value>(*nd.get("_id")) : std::nullopt;
          bool changed = up.apply(nd, false, &m);
          ++matched;
          if (!changed) return;
          const Value* nid = nd.get("_id");
          if (!nid || !oid || !(*nid == *oid))
            fail(66, "Performing an update on the path '_id' would modify the immutable field '_id'");
          if (nd.fields().front().first != "_id") {
            Document r;
            r.append("_id", *nid);
            for (auto& [k, v] : nd)
              if (k != "_id") r.append(k, std::move(v));
            nd = std::move(r);
          }
          std::string bytes = core::to_bson_bytes(nd);
          if (bytes == old->bytes()) return;
          check_made(bytes);
          check_unique(*cl, nd, slot, i);
          DocPtr d = make_doc(bytes);
          ws.log(WriteOp::kUpdate, std::move(bytes));
          cl->replace_slot(slot, std::move(d));
          ++modified;
        };
        if (cl) {
          std::optional<std::optional<size_t>> by_index;
          if (!(m.id_equality() && is_plain_id_value(*m.id_equality())) && cl->indexed())
            by_index = cl->unique_lookup(equalities_of(m));
          if (const Value* id = m.id_equality(); id && is_plain_id_value(*id) && cl->indexed()) {
            if (auto slot = cl->slot_of(id_key_of(*id))) {
              DocPtr d = cl->at_slot(*slot);
              if (d && matches(m, d)) apply_one(*slot, d);
            }
          } else if (by_index) {
            if (*by_index)
              if (DocPtr d = cl->at_slot(**by_index); d && matches(m, d)) apply_one(**by_index, d);
          } else if (auto cand = kp.preds.empty() ? std::nullopt : cl->key_slots(kp.preds)) {
            if (kp.has_equality() && cand->slots.size() > kManyCandidates) cl->note_unserved(kp.preds);
            std::optional<query::Matcher> own;
            const query::Matcher* rest = rest_matcher(q->as_document(), kp, cand->exact, m, &env, own);
            for (size_t s : cand->slots) {
              DocPtr d = cl->at_slot(s);
              if (!d || (rest && !matches(*rest, d))) continue;
              apply_one(s, d);
              if (!multi) break;
            }
          } else {
            if (kp.has_equality()) cl->note_unserved(kp.preds);
            size_t slots = cl->slot_count();
            for (size_t s = 0; s < slots; ++s) {
              DocPtr d = cl->at_slot(s);
              if (!d || !(m.empty() || matches(m, d))) continue;
              apply_one(s, d);
              if (!multi) break;
            }
          }
        }
        n += matched;
        if (matched == 0 && upsert) {
          Document nd = up.upsert_document(m);
          Value idv;
          if (const Value* id = nd.get("_id")) {
            idv = *id;
            if (nd.fields().front().first != "_id") {
              Document r;
              r.append("_id", idv);
              for (auto& [k, v] : nd)
                if (k != "_id") r.append(k, std::move(v));
              nd = std::move(r);
            }
          } else {
            idv = Value(make_oid(c.st.clock.now_ms()));
            Document r;
            r.append("_id", idv);
            for (auto& [k, v] : nd) r.append(k, std::move(v));
            nd = std::move(r);
          }
          if (idv.is_array()) fail(53, "The '_id' value cannot be of type array");
          std::string bytes = core::to_bson_bytes(nd);
          check_made(bytes);
          cl = ws.create();
          if (cl->kind != CollKind::kCollection) fail(166, "Namespace " + cl->ns() + " is not a collection");
          if (cl->slot_of(id_key_of(idv))) throw WriteError{i, 11000, dup_key_msg(*cl, idv), idv, std::nullopt, std::nullopt};
          check_unique(*cl, nd, std::nullopt, i);
          DocPtr d = make_doc(bytes);
          ws.log(WriteOp::kInsert, std::move(bytes));
          cl->insert(std::move(d));
          Document ud;
          ud.append("index", static_cast<int32_t>(i));
          ud.append("_id", idv);
          upserted.push_back(Value(std::move(ud)));
          ++n;
        }
      } catch (const WriteError& e) {
        errors.push_back(e);
        if (ordered) break;
      } catch (const CommandError& e) {
        errors.push_back({i, e.code, e.message, std::nullopt, std::nullopt, std::nullopt});
        if (ordered) break;
      } catch (const query::Error& e) {
        errors.push_back({i, e.code, e.what(), std::nullopt, std::nullopt, std::nullopt});
        if (ordered) break;
      }
    }
    lsn = ws.commit();
  }
  Document reply;
  reply.append("n", static_cast<int32_t>(n));
  reply.append("nModified", static_cast<int32_t>(modified));
  if (!upserted.empty()) reply.append("upserted", std::move(upserted));
  finish_write(c, reply, errors, lsn, wc);
  return ok_reply(std::move(reply));
}


std::string cmd_find_and_modify(Ctx& c) {
  check_fields(c.cmd, "findAndModify",
               {"query", "sort", "remove", "update", "new", "fields", "upsert", "arrayFilters",
                "bypassDocumentValidation", "let", "collation", "hint"});
  std::string coll = coll_name(c.cmd, "findAndModify");
  WriteConcern wc = parse_write_concern(c.cmd);
  check_collation(c.cmd);
  Document empty;
  const Document* q = opt_doc(c.cmd, "query", "findAndModify");
  const Document* sort = opt_doc(c.cmd, "sort", "findAndModify");
  const Document* fields = opt_doc(c.cmd, "fields", "findAndModify");
  bool remove = opt_bool(c.cmd, "remove", false, "findAndModify");
  bool want_new = opt_bool(c.cmd, "new", false, "findAndModify");
  bool upsert = opt_bool(c.cmd, "upsert", false, "findAndModify");
  const Value* u = c.cmd.get("update");
  const Array* af = opt_array(c.cmd, "arrayFilters", "findAndModify");
  if (remove && u) fail(9, "Cannot specify both an update and remove=true");
  if (!remove && !u) fail(9, "Either an update or remove=true must be specified");
  if (remove && (upsert || want_new)) fail(9, "Cannot specify both upsert=true and remove=true, or new=true and remove=true");
  if (u && !u->is_document() && !u->is_array()) fail(14, "Update argument must be either an object or an array");
  if (const Value* h = c.cmd.get("hint"); h && !(h->is_document() && h->as_document().empty()) &&
                                          !(h->is_string() && h->as_string() == "_id_") &&
                                          !(h->is_document() && h->as_document().contains("_id")))
    fail(2, "hint provided does not correspond to an existing index");
  setup_env(c, opt_doc(c.cmd, "let", "findAndModify"));
  query::Matcher m(q ? *q : empty, &c.env);
  std::optional<query::Update> up;
  if (u) up.emplace(*u, af, &c.env);
  std::optional<query::SortSpec> ss;
  if (sort && !sort->empty()) ss.emplace(*sort);
  std::optional<query::Projection> proj;
  if (fields && !fields->empty()) proj.emplace(*fields, &c.env, &m);
  Document last;
  Value value;  // null when nothing
  uint64_t lsn;
  {
    Store::WriteScope ws(*c.st.store, c.db, coll, false);
    Collection* cl = ws.coll();
    if (cl && cl->kind == CollKind::kView) fail(166, "Namespace " + cl->ns() + " is a view, not a collection");
    if (cl && cl->kind == CollKind::kTimeSeries) fail(20, "findAndModify is not supported on time-series collections");
    std::optional<size_t> found;
    DocPtr old;
    Document old_doc;  // old, parsed
    if (cl) {
      const Document& filter = q ? *q : empty;
      const query::Matcher* rest = m.empty() ? nullptr : &m;
      std::optional<query::Matcher> own;
      std::optional<std::vector<size_t>> cand;  // nullopt: every slot
      KeyPreds kp = key_preds(filter);
      if (const Value* id = m.id_equality(); id && is_plain_id_value(*id)) {
        cand.emplace();
        if (auto s = cl->slot_of(id_key_of(*id))) cand->push_back(*s);
      } else if (auto km = kp.preds.empty() ? std::nullopt : cl->key_slots(kp.preds)) {
        if (kp.has_equality() && km->slots.size() > kManyCandidates) cl->note_unserved(kp.preds);
        rest = rest_matcher(filter, kp, km->exact, m, &c.env, own);
        cand = std::move(km->slots);
      } else if (kp.has_equality()) {
        cl->note_unserved(kp.preds);
      }
      // false: the first match in natural order is the one (no sort).
      auto consider = [&](size_t s) {
        DocPtr d = cl->at_slot(s);
        if (!d || (rest && !matches(*rest, d))) return true;
        if (!ss) {
          found = s;
          old = d;
          old_doc = d->doc();
          return false;
        }
        Document dd = d->doc();
        if (!old || ss->compare(dd, old_doc) < 0) {
          found = s;
          old = d;
          old_doc = std::move(dd);
        }
        return true;
      };
      if (cand) {
        for (size_t s : *cand)
          if (!consider(s)) break;
      } else {
        size_t slots = cl->slot_count();
        for (size_t s = 0; s < slots; ++s)
          if (!consider(s)) break;
      }
    }
    auto shown = [&](const Document& d) { return Value(proj ? proj->apply(d) : d); };
    if (found) {
      if (remove) {
        Document idd;
        idd.append("_id", *old_doc.get("_id"));
        ws.log(WriteOp::kDelete, core::to_bson_bytes(idd));
        cl->remove_slot(*found);
        value = shown(old_doc);
      } else {
        Document nd = old_doc;
        bool changed = up->apply(nd, false, &m);
        if (changed) {
          const Value* oid = old_doc.get("_id");
          const Value* nid = nd.get("_id");
          if (!nid || !oid || !(*nid == *oid))
            fail(66, "Performing an update on the path '_id' would modify the immutable field '_id'");
          std::string bytes = core::to_bson_bytes(nd);
          if (bytes != old->bytes()) {
            check_made(bytes);
            try {
              check_unique(*cl, nd, *found, 0);
            } catch (const WriteError& we) {
              throw as_command_error(we);
            }
            ws.log(WriteOp::kUpdate, bytes);
            cl->replace_slot(*found, make_doc(bytes));
          }
        }
        value = shown(want_new ? nd : old_doc);
      }
      last.append("n", int32_t{1});
      if (!remove) last.append("updatedExisting", true);
    } else if (upsert) {
      Document nd = up->upsert_document(m);
      Value idv;
      if (const Value* id = nd.get("_id")) {
        idv = *id;
      } else {
        idv = Value(make_oid(c.st.clock.now_ms()));
      }
      Document r;
      r.append("_id", idv);
      for (auto& [k, v] : nd)
        if (k != "_id") r.append(k, std::move(v));
      nd = std::move(r);
      if (idv.is_array()) fail(53, "The '_id' value cannot be of type array");
      std::string bytes = core::to_bson_bytes(nd);
      check_made(bytes);
      cl = ws.create();
      DocPtr d = make_doc(bytes);
      if (cl->slot_of(id_key_of(idv)))
        throw CommandError{11000, dup_key_msg(*cl, idv), Document{{"keyPattern", Document{{"_id", int32_t{1}}}}, {"keyValue", Document{{"_id", idv}}}}};
      try {
        check_unique(*cl, nd, std::nullopt, 0);
      } catch (const WriteError& we) {
        throw as_command_error(we);
      }
      ws.log(WriteOp::kInsert, bytes);
      cl->insert(std::move(d));
      last.append("n", int32_t{1});
      last.append("updatedExisting", false);
      last.append("upserted", idv);
      if (want_new) value = shown(nd);
    } else {
      last.append("n", int32_t{0});
      if (!remove) last.append("updatedExisting", false);
    }
    lsn = ws.commit();
  }
  defer_durable(c, lsn, wc.j);
  Document reply;
  reply.append("lastErrorObject", std::move(last));
  reply.append("value", std::move(value));
  return ok_reply(std::move(reply));
}

std::string cmd_configure_fail_point(Ctx& c) {
  const Value& name = c.cmd.fields().front().second;
  if (!name.is_string() || name.as_string() != "failCommand")
    fail(2, "docstore has only the failCommand fail point");
  check_fields(c.cmd, "configureFailPoint", {"mode", "data"});
  FailPoint& fp = c.st.fail_point;
  std::lock_guard lk(fp.mu);
  const Value* mode = c.cmd.get("mode");
  if (!mode) fail(9, "missing mode");
  if (mode->is_string() && mode->as_string() == "off") {
    fp.active = false;
    return ok_reply({});
  }
  if (mode->is_string() && mode->as_string() == "alwaysOn") {
    fp.times = -1;
  } else if (mode->is_document() && mode->as_document().get("times")) {
    fp.times = mode->as_document().get("times")->integer();
  } else {
    fail(2, "mode must be \"alwaysOn\", \"off\" or {times: n}");
  }
  const Document* data = opt_doc(c.cmd, "data", "configureFailPoint");
  fp.commands.clear();
  fp.error_code = 0;
  fp.close_connection = false;
  fp.block_ms = 0;
  fp.error_labels.clear();
  fp.write_concern_error.clear();
  if (data) {
    for (const auto& [k, v] : *data) {
      if (k == "failCommands" && v.is_array()) {
        for (const auto& e : v.as_array())
          if (e.is_string()) fp.commands.push_back(e.as_string());
      } else if (k == "errorCode" && v.is_number()) {
        fp.error_code = static_cast<int>(v.integer());
      } else if (k == "closeConnection") {
        fp.close_connection = truthy_field(v);
      } else if (k == "blockConnection") {
        if (!truthy_field(v)) fp.block_ms = 0;
      } else if (k == "blockTimeMS" && v.is_number()) {
        fp.block_ms = v.integer();
      } else if (k == "errorLabels" && v.is_array()) {
        Document d;
        d.append("l", v);
        fp.error_labels = core::to_bson_bytes(d);
      } else if (k == "writeConcernError" && v.is_document()) {
        fp.write_concern_error = core::to_bson_bytes(v.as_document());
      } else if (k == "appName" || k == "errorExtraInfo" || k == "namespace") {
      } else {
        fail(40415, "BSON field 'configureFailPoint.data." + k + "' is an unknown field.");
      }
    }
    if (!data->get("blockConnection")) fp.block_ms = 0;
  }
  fp.active = fp.times != 0;
  return ok_reply({});
}

std::string cmd_delete(Ctx& c) {
  check_fields(c.cmd, "delete", {"deletes", "ordered", "let"});
  std::string coll = coll_name(c.cmd, "delete");
  WriteConcern wc = parse_write_concern(c.cmd);
  bool ordered = opt_bool(c.cmd, "ordered", true, "delete");
  const Array* stmts = opt_array(c.cmd, "deletes", "delete");
  if (!stmts) fail(40414, "BSON field 'delete.deletes' is missing but a required field");
  setup_env(c, opt_doc(c.cmd, "let", "delete"));
  std::vector<WriteError> errors;
  int64_t n = 0;
  uint64_t lsn;
  {
    Store::WriteScope ws(*c.st.store, c.db, coll, false);
    Collection* cl = ws.coll();
    if (cl && cl->kind == CollKind::kView) fail(166, "Namespace " + cl->ns() + " is a view, not a collection");
    if (cl && cl->kind == CollKind::kTimeSeries) fail(20, "Cannot perform a delete on a time-series collection");
    for (size_t i = 0; i < stmts->size(); ++i) {
      try {
        if (!(*stmts)[i].is_document()) fail(14, "delete statements must be objects");
        const Document& st = (*stmts)[i].as_document();
        check_stmt_fields(st, "delete.deletes", {"q", "limit", "hint", "collation"});
        check_collation(st);
        const Value* q = st.get("q");
        if (!q || !q->is_document()) fail(40414, "BSON field 'delete.deletes.q' is missing but a required field");
        const Value* lim = st.get("limit");
        if (!lim || !lim->is_number()) fail(40414, "BSON field 'delete.deletes.limit' is missing but a required field");
        int64_t limit = lim->integer();
        if (limit != 0 && limit != 1) fail(9, "The limit field in delete objects must be 0 or 1. Got " + std::to_string(limit));
        query::Matcher m(q->as_document(), &c.env);
        if (!cl) continue;
        auto remove = [&](size_t slot, const DocPtr& d) {
          Document idd;
          idd.append("_id", *d->id());
          ws.log(WriteOp::kDelete, core::to_bson_bytes(idd));
          cl->remove_slot(slot);
          ++n;
        };
        if (m.empty() && limit == 0) {
          n += static_cast<int64_t>(cl->count());
          cl->clear();
          ws.log(WriteOp::kClear, "");
          continue;
        }
        if (const Value* id = m.id_equality(); id && is_plain_id_value(*id)) {
          if (auto slot = cl->slot_of(id_key_of(*id))) {
            DocPtr d = cl->at_slot(*slot);
            if (d && matches(m, d)) remove(*slot, d);
          }
          continue;
        }
        KeyPreds kp = key_preds(q->as_document());
        if (auto cand = kp.preds.empty() ? std::nullopt : cl->key_slots(kp.preds)) {
          if (kp.has_equality() && cand->slots.size() > kManyCandidates) cl->note_unserved(kp.preds);
          std::optional<query::Matcher> own;
          const query::Matcher* rest = rest_matcher(q->as_document(), kp, cand->exact, m, &c.env, own);
          for (size_t s : cand->slots) {
            DocPtr d = cl->at_slot(s);
            if (!d || (rest && !matches(*rest, d))) continue;
            remove(s, d);
            if (limit == 1) break;
          }
          continue;
        }
        if (kp.has_equality()) cl->note_unserved(kp.preds);
        size_t slots = cl->slot_count();
        for (size_t s = 0; s < slots; ++s) {
          DocPtr d = cl->at_slot(s);
          if (!d || !matches(m, d)) continue;
          remove(s, d);
          if (limit == 1) break;
        }
      } catch (const CommandError& e) {
        errors.push_back({i, e.code, e.message, std::nullopt, std::nullopt, std::nullopt});
        if (ordered) break;
      } catch (const query::Error& e) {
        errors.push_back({i, e.code, e.what(), std::nullopt, std::nullopt, std::nullopt});
        if (ordered) break;
      }
    }
    lsn = ws.commit();
  }
  Document reply;
  reply.append("n", static_cast<int32_t>(n));
  finish_write(c, reply, errors, lsn, wc);
  return ok_reply(std::move(reply));
}

// ---- Catalog -------------------------------------------------------------------------------------

std::string cmd_create(Ctx& c) {
  check_fields(c.cmd, "create", {"viewOn", "pipeline", "timeseries", "expireAfterSeconds", "collation", "capped",
                                 "validator", "validationLevel", "validationAction", "idIndex"});
  std::string name = coll_name(c.cmd, "create");
  WriteConcern wc = parse_write_concern(c.cmd);
  check_collation(c.cmd);
  if (opt_bool(c.cmd, "capped", false, "create")) fail(2, "capped collections are not supported");
  if (const Document* v = opt_doc(c.cmd, "validator", "create"); v && !v->empty())
    fail(2, "document validation is not supported");
  Document options;
  CollKind kind = CollKind::kCollection;
  const Value* view_on = c.cmd.get("viewOn");
  const Value* pipeline = c.cmd.get("pipeline");
  const Document* ts = opt_doc(c.cmd, "timeseries", "create");
  if (view_on) {
    if (!view_on->is_string()) fail(14, "'viewOn' must be a string");
    if (view_on->as_string().empty()) fail(73, "'viewOn' must not be empty");
    if (ts) fail(72, "a view cannot have time-series options");
    Array pl;
    if (pipeline) {
      if (!pipeline->is_array()) fail(14, "'pipeline' must be an array");
      pl = pipeline->as_array();
    }
    // Refuses unknown stages and expressions, and variables a view cannot have.
    query::VariableScope no_let(Document{});
    query::Pipeline p(pl);
    for (const auto& st : pl) {
      if (st.is_document() && !st.as_document().empty()) {
        const std::string& sn = st.as_document().fields().front().first;
        if (sn == "$out" || sn == "$merge")
          fail(sn == "$out" ? 51047 : 51047, sn + " cannot be used in a view definition");
      }
    }
    // Cycles and depth: follow viewOn and the foreign names.
    std::function<void(const std::string&, int)> walk = [&](const std::string& n, int depth) {
      if (n == name) fail(236, "View cycle detected: " + c.db + "." + name);
      if (depth > 20) fail(165, "View depth too deep or view cycle detected; maximum depth is 20");
      CollPtr cp = c.st.store->get(c.db, n);
      if (!cp || cp->kind != CollKind::kView) return;
      const Value* on = cp->options.get("viewOn");
      if (on && on->is_string()) walk(on->as_string(), depth + 1);
      if (const Value* vp = cp->options.get("pipeline"); vp && vp->is_array())
        for (const auto& f : query::Pipeline(vp->as_array()).foreign_names()) walk(f, depth + 1);
    };
    walk(view_on->as_string(), 1);
    for (const auto& f : p.foreign_names()) walk(f, 1);
    options.append("viewOn", *view_on);
    options.append("pipeline", pl);
    kind = CollKind::kView;
  } else if (pipeline) {
    fail(9, "'pipeline' requires 'viewOn' to also be specified");
  }
  if (ts) {
    const Value* tf = ts->get("timeField");
    if (!tf || !tf->is_string() || tf->as_string().empty()) fail(40414, "BSON field 'timeseries.timeField' is missing but a required field");
    Document tso;
    tso.append("timeField", *tf);
    if (const Value* mf = ts->get("metaField")) {
      if (!mf->is_string()) fail(14, "'timeseries.metaField' must be a string");
      tso.append("metaField", *mf);
    }
    std::string gran = "seconds";
    for (const auto& [k, v] : *ts) {
      if (k == "granularity") {
        if (!v.is_string() || (v.as_string() != "seconds" && v.as_string() != "minutes" && v.as_string() != "hours"))
          fail(2, "Invalid timeseries granularity");
        gran = v.as_string();
      } else if (k != "timeField" && k != "metaField" && k != "bucketMaxSpanSeconds" && k != "bucketRoundingSeconds") {
        fail(40415, "BSON field 'create.timeseries." + k + "' is an unknown field.");
      }
    }
    tso.append("granularity", gran);
    tso.append("bucketMaxSpanSeconds", int32_t{gran == "seconds" ? 3600 : gran == "minutes" ? 86400 : 2592000});
    options.append("timeseries", std::move(tso));
    kind = CollKind::kTimeSeries;
  }
  if (const Value* e = c.cmd.get("expireAfterSeconds")) {
    if (!e->is_number()) fail(14, "'expireAfterSeconds' must be a number");
    if (kind != CollKind::kTimeSeries) fail(72, "'expireAfterSeconds' is only supported on time-series collections");
    options.append("expireAfterSeconds", Value(static_cast<int64_t>(e->integer())));
  }
  uint64_t lsn = 0;
  if (!c.st.store->create(c.db, name, kind, options, &lsn)) {
    CollPtr cp = c.st.store->get(c.db, name);
    if (cp && cp->kind == kind && cp->options == options && kind == CollKind::kCollection && false) return ok_reply({});
    fail(48, "Collection " + c.db + "." + name + " already exists.");
  }
  defer_durable(c, lsn, wc.j);
  return ok_reply({});
}

std::string cmd_drop(Ctx& c) {
  check_fields(c.cmd, "drop", {});
  std::string name = coll_name(c.cmd, "drop");
  WriteConcern wc = parse_write_concern(c.cmd);
  uint64_t lsn = 0;
  c.st.store->drop(c.db, name, &lsn);
  defer_durable(c, lsn, wc.j);
  Document d;
  d.append("nIndexesWas", int32_t{1});
  d.append("ns", c.db + "." + name);
  return ok_reply(std::move(d));
}

std::string cmd_drop_database(Ctx& c) {
  check_fields(c.cmd, "dropDatabase", {});
  WriteConcern wc = parse_write_concern(c.cmd);
  uint64_t lsn = 0;
  if (c.db == "admin") {
    // Everything but the users.
    for (const auto& cl : c.st.store->list(c.db)) {
      if (cl->name == kUsersColl) continue;
      uint64_t one = 0;
      c.st.store->drop(c.db, cl->name, &one);
      lsn = std::max(lsn, one);
    }
  } else {
    c.st.store->drop_database(c.db, &lsn);
  }
  defer_durable(c, lsn, wc.j);
  Document d;
  d.append("dropped", c.db);
  return ok_reply(std::move(d));
}

// Splits "db.coll" at its first dot; 73 when either part is missing.
std::pair<std::string, std::string> split_ns(const Value* v, const std::string& field) {
  if (!v || !v->is_string())
    fail(v ? 14 : 40414, "BSON field 'renameCollection." + field + "' is " + (v ? "the wrong type" : "missing but a required field"));
  const std::string& ns = v->as_string();
  size_t dot = ns.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == ns.size() || ns.find('\0') != std::string::npos ||
      ns[dot + 1] == '$')
    fail(73, "Invalid " + std::string(field == "to" ? "target" : "source") + " namespace: " + ns);
  return {ns.substr(0, dot), ns.substr(dot + 1)};
}

std::string cmd_rename_collection(Ctx& c) {
  check_fields(c.cmd, "renameCollection", {"to", "dropTarget", "stayTemp"});
  if (c.db != "admin") fail(13, "renameCollection may only be run against the admin database.");
  WriteConcern wc = parse_write_concern(c.cmd);
  auto [db, name] = split_ns(&c.cmd.fields().front().second, "renameCollection");
  auto [to_db, to_name] = split_ns(c.cmd.get("to"), "to");
  bool drop_target = opt_bool(c.cmd, "dropTarget", false, "renameCollection");
  refuse_users_collection(db, name, "rename");
  refuse_users_collection(to_db, to_name, "rename onto");
  uint64_t lsn = 0;
  switch (c.st.store->rename(db, name, to_db, to_name, drop_target, &lsn)) {
    case 0: break;
    case 26: fail(26, "Source collection " + db + "." + name + " does not exist");
    case 48: fail(48, "target namespace exists");
    case 166: fail(166, "Namespace " + db + "." + name + " or " + to_db + "." + to_name + " is a view");
    default:
      fail(20, db == to_db && name == to_name ? "Can't rename a collection to itself"
                                               : "Renaming a time-series collection is not allowed");
  }
  defer_durable(c, lsn, wc.j);
  return ok_reply({});
}

Document collection_info(const Collection& cl, bool name_only) {
  Document d;
  d.append("name", cl.name);
  const char* type = cl.kind == CollKind::kView ? "view" : cl.kind == CollKind::kTimeSeries ? "timeseries" : "collection";
  d.append("type", type);
  if (name_only) return d;
  d.append("options", cl.options);
  Document info;
  info.append("readOnly", cl.kind == CollKind::kView);
  d.append("info", std::move(info));
  if (cl.kind == CollKind::kCollection) {
    Document idx;
    idx.append("v", int32_t{2});
    Document key;
    key.append("_id", int32_t{1});
    idx.append("key", std::move(key));
    idx.append("name", "_id_");
    d.append("idIndex", std::move(idx));
  }
  return d;
}

std::string cmd_list_collections(Ctx& c) {
  check_fields(c.cmd, "listCollections", {"filter", "nameOnly", "authorizedCollections", "cursor", "includePendingDrops"});
  const Document* filter = opt_doc(c.cmd, "filter", "listCollections");
  bool name_only = opt_bool(c.cmd, "nameOnly", false, "listCollections");
  opt_bool(c.cmd, "authorizedCollections", false, "listCollections");
  setup_env(c, nullptr);
  std::optional<query::Matcher> m;
  if (filter && !filter->empty()) m.emplace(*filter, &c.env);
  int64_t batch = 101;
  if (const Document* cur = opt_doc(c.cmd, "cursor", "listCollections"))
    batch = opt_int(*cur, "batchSize", 101, "listCollections.cursor");
  std::vector<DocPtr> docs;
  for (auto& cl : c.st.store->list(c.db)) {
    if (is_users_collection(c.db, cl->name)) continue;
    Document full = collection_info(*cl, false);
    if (m && !m->matches(full)) continue;
    docs.push_back(doc_from(name_only ? collection_info(*cl, true) : std::move(full)));
  }
  size_t end = batch_end(docs, 0, batch > 0 ? static_cast<size_t>(batch) : 0);
  std::string ns = c.db + ".$cmd.listCollections";
  if (end >= docs.size()) return cursor_reply(0, ns, "firstBatch", docs, 0, end);
  auto cur = std::make_unique<Cursor>();
  cur->ns = ns;
  cur->user = c.s.user;
  cur->last_used = Clock::now();
  cur->docs.assign(docs.begin() + static_cast<long>(end), docs.end());
  docs.resize(end);
  int64_t id = c.st.cursors.add(std::move(cur));
  return cursor_reply(id, ns, "firstBatch", docs, 0, docs.size());
}

std::string cmd_list_databases(Ctx& c) {
  check_fields(c.cmd, "listDatabases", {"filter", "nameOnly", "authorizedDatabases"});
  const Document* filter = opt_doc(c.cmd, "filter", "listDatabases");
  bool name_only = opt_bool(c.cmd, "nameOnly", false, "listDatabases");
  setup_env(c, nullptr);
  std::optional<query::Matcher> m;
  if (filter && !filter->empty()) m.emplace(*filter, &c.env);
  Array dbs;
  int64_t total = 0;
  for (const auto& name : c.st.store->databases()) {
    int64_t size = 0;
    for (auto& cl : c.st.store->list(name)) size += static_cast<int64_t>(cl->data_bytes());
    Document d;
    d.append("name", name);
    if (!name_only) {
      d.append("sizeOnDisk", size);
      d.append("empty", size == 0);
    }
    if (m && !m->matches(d)) continue;
    total += size;
    dbs.push_back(Value(std::move(d)));
  }
  Document r;
  r.append("databases", std::move(dbs));
  if (!name_only) r.append("totalSize", total);
  return ok_reply(std::move(r));
}


// ---- Indexes -------------------------------------------------------------------------------------

std::string default_index_name(const Document& key) {
  std::string n;
  for (const auto& [k, v] : key) {
    if (!n.empty()) n += "_";
    n += k + "_" + (v.is_number() ? std::to_string(v.integer()) : v.is_string() ? v.as_string() : "x");
  }
  return n;
}

Document id_index_spec() {
  Document d;
  d.append("v", int32_t{2});
  d.append("key", Document{{"_id", int32_t{1}}});
  d.append("name", "_id_");
  return d;
}

std::string cmd_create_indexes(Ctx& c) {
  check_fields(c.cmd, "createIndexes", {"indexes", "commitQuorum"});
  std::string coll = coll_name(c.cmd, "createIndexes");
  WriteConcern wc = parse_write_concern(c.cmd);
  const Array* list = opt_array(c.cmd, "indexes", "createIndexes");
  if (!list || list->empty()) fail(2, "Must specify at least one index to create");
  std::vector<IndexSpec> wanted;
  for (const auto& v : *list) {
    if (!v.is_document()) fail(14, "index specifications must be objects");
    const Document& d = v.as_document();
    check_stmt_fields(d, "createIndexes.indexes", {"key", "name", "unique", "sparse", "partialFilterExpression", "v",
                                                   "background", "collation", "expireAfterSeconds", "hidden"});
    if (d.get("collation")) check_collation(d);
    const Document* key = opt_doc(d, "key", "createIndexes.indexes");
    if (!key || key->empty()) fail(67, "Index keys cannot be empty.");
    for (const auto& [k, kv] : *key)
      if (!kv.is_number() || (kv.number() != 1 && kv.number() != -1))
        fail(67, "Values in the index key pattern must be 1 or -1 in docstore; got " + show(kv) + " for " + k);
    Document index_doc;
    index_doc.append("v", int32_t{2});
    index_doc.append("key", *key);
    std::string name = d.get("name") && d.get("name")->is_string() ? d.get("name")->as_string() : default_index_name(*key);
    index_doc.append("name", name);
    bool unique = opt_bool(d, "unique", false, "createIndexes.indexes");
    bool sparse = opt_bool(d, "sparse", false, "createIndexes.indexes");
    if (unique) index_doc.append("unique", true);
    if (sparse) index_doc.append("sparse", true);
    if (const Document* pf = opt_doc(d, "partialFilterExpression", "createIndexes.indexes")) {
      setup_env(c, nullptr);
      query::Matcher check(*pf, &c.env);
      index_doc.append("partialFilterExpression", *pf);
    }
    if (const Value* e = d.get("expireAfterSeconds")) index_doc.append("expireAfterSeconds", *e);
    wanted.push_back(index_from_spec(index_doc));
  }
  int32_t before = 0, after = 0;
  bool created_coll = false;
  bool all_exist = true;
  uint64_t lsn;
  {
    created_coll = !c.st.store->get(c.db, coll);
    Store::WriteScope ws(*c.st.store, c.db, coll, true);
    Collection* cl = ws.coll();
    if (cl->kind == CollKind::kView) fail(166, "Namespace " + cl->ns() + " is a view, not a collection");
    if (cl->kind == CollKind::kTimeSeries) fail(72, "docstore keeps no indexes on time-series collections");
    std::vector<IndexSpec> cur = cl->indexes();
    before = static_cast<int32_t>(cur.size() + 1);
    for (auto& w : wanted) {
      if (w.name == "_id_" || (w.key == Document{{"_id", int32_t{1}}})) {
        if (w.key == Document{{"_id", int32_t{1}}} && w.name == "_id_" && !w.unique) continue;
        fail(w.name == "_id_" ? 86 : 85, "Index with name: " + w.name + " already exists with different options");
      }
      bool same = false;
      for (const auto& e : cur) {
        bool same_key = query::compare_values(Value(e.key), Value(w.key)) == 0 && e.key.size() == w.key.size();
        bool same_opts = e.unique == w.unique && e.sparse == w.sparse &&
                         (e.partial.has_value() == w.partial.has_value()) && (!e.partial || *e.partial == *w.partial);
        if (e.name == w.name) {
          if (!same_key) fail(86, "An existing index has the same name as the requested index but different keys. Requested index: " + w.name);
          if (!same_opts) fail(85, "An existing index has the same name as the requested index but different options. Requested index: " + w.name);
          same = true;
        } else if (same_key && same_opts == true && !w.partial) {
          fail(85, "Index already exists with a different name: " + e.name);
        } else if (same_key && !w.partial && !e.partial) {
          fail(85, "An equivalent index already exists with the same name but different options. Requested index: " + w.name +
                       ", existing index: " + e.name);
        }
      }
      if (!same) {
        cur.push_back(w);
        all_exist = false;
      }
    }
    after = static_cast<int32_t>(cur.size() + 1);
    if (!all_exist) {
      std::string dup_name;
      Document dup_key;
      if (!cl->set_indexes(cur, &dup_name, &dup_key)) {
        std::string msg = "Index build failed: E11000 duplicate key error collection: " + cl->ns() + " index: " + dup_name + " dup key: { ";
        bool first = true;
        for (const auto& [k, v] : dup_key) {
          if (!first) msg += ", ";
          msg += k + ": " + show(v);
          first = false;
        }
        fail(11000, msg + " }");
      }
    }
    lsn = ws.commit();
    if (!all_exist) lsn = std::max<uint64_t>(lsn, c.st.store->log_indexes(*cl));
  }
  defer_durable(c, lsn, wc.j);
  Document d;
  d.append("numIndexesBefore", before);
  d.append("numIndexesAfter", after);
  if (all_exist) d.append("note", "all indexes already exist");
  d.append("createdCollectionAutomatically", created_coll);
  return ok_reply(std::move(d));
}

std::string cmd_list_indexes(Ctx& c) {
  check_fields(c.cmd, "listIndexes", {"cursor"});
  std::string coll = coll_name(c.cmd, "listIndexes");
  CollPtr cp = c.st.store->get(c.db, coll);
  if (!cp) fail(26, "ns does not exist: " + c.db + "." + coll);
  if (cp->kind == CollKind::kView) fail(166, "Namespace " + cp->ns() + " is a view, not a collection");
  std::vector<DocPtr> docs;
  if (cp->kind == CollKind::kCollection) docs.push_back(doc_from(id_index_spec()));
  for (const auto& ix : cp->indexes()) docs.push_back(doc_from(ix.desc));
  return cursor_reply(0, c.db + "." + coll, "firstBatch", docs, 0, docs.size());
}

std::string cmd_drop_indexes(Ctx& c) {
  check_fields(c.cmd, "dropIndexes", {"index"});
  std::string coll = coll_name(c.cmd, "dropIndexes");
  WriteConcern wc = parse_write_concern(c.cmd);
  const Value* which = c.cmd.get("index");
  if (!which) fail(40414, "BSON field 'dropIndexes.index' is missing but a required field");
  uint64_t lsn = 0;
  int32_t was = 0;
  {
    Store::WriteScope ws(*c.st.store, c.db, coll, false);
    Collection* cl = ws.coll();
    if (!cl) fail(26, "ns not found " + c.db + "." + coll);
    if (cl->kind == CollKind::kView) fail(166, "Namespace " + cl->ns() + " is a view, not a collection");
    std::vector<IndexSpec> cur = cl->indexes();
    was = static_cast<int32_t>(cur.size() + 1);
    std::vector<IndexSpec> keep;
    auto drop_named = [&](const std::string& n) {
      if (n == "_id_") fail(72, "cannot drop _id index");
      auto it = std::find_if(cur.begin(), cur.end(), [&](const IndexSpec& x) { return x.name == n; });
      if (it == cur.end()) fail(27, "index not found with name [" + n + "]");
      cur.erase(it);
    };
    if (which->is_string() && which->as_string() == "*") {
      cur.clear();
    } else if (which->is_string()) {
      drop_named(which->as_string());
    } else if (which->is_array()) {
      for (const auto& n : which->as_array()) {
        if (!n.is_string()) fail(14, "index names must be strings");
        drop_named(n.as_string());
      }
    } else if (which->is_document()) {
      auto it = std::find_if(cur.begin(), cur.end(), [&](const IndexSpec& x) { return x.key == which->as_document(); });
      if (it == cur.end()) fail(27, "can't find index with key: " + show(*which));
      cur.erase(it);
    } else {
      fail(14, "index must be a name, a key pattern or an array of names");
    }
    cl->set_indexes(cur, nullptr, nullptr);
    lsn = c.st.store->log_indexes(*cl);
  }
  defer_durable(c, lsn, wc.j);
  Document d;
  d.append("nIndexesWas", was);
  return ok_reply(std::move(d));
}

// ---- Test clock and server info -----------------------------------------------------------------

std::string cmd_set_clock(Ctx& c) {
  check_fields(c.cmd, "setClock", {"mode"});
  const Value& v = c.cmd.fields().front().second;
  std::string mode = "fixed";
  if (const Value* mv = c.cmd.get("mode")) {
    if (!mv->is_string() || (mv->as_string() != "fixed" && mv->as_string() != "running"))
      fail(2, "setClock mode must be \"fixed\" or \"running\"");
    mode = mv->as_string();
  }
  if (v.is_null()) c.st.clock.set_system();
  else if (v.is_datetime()) c.st.clock.set(v.as_datetime().ms, mode == "running");
  else if (v.is_string()) {
    auto t = parse_iso8601(v.as_string());
    if (!t) fail(2, "setClock needs a date");
    c.st.clock.set(*t, mode == "running");
  } else fail(2, "setClock needs a date or null");
  Document d;
  d.append("now", core::DateTime{c.st.clock.now_ms()});
  return ok_reply(std::move(d));
}

std::string cmd_advance_clock(Ctx& c) {
  check_fields(c.cmd, "advanceClock", {});
  const Value& v = c.cmd.fields().front().second;
  if (!v.is_number()) fail(2, "advanceClock needs milliseconds");
  c.st.clock.advance(v.integer());
  Document d;
  d.append("now", core::DateTime{c.st.clock.now_ms()});
  return ok_reply(std::move(d));
}

std::string cmd_get_clock(Ctx& c) {
  Document d;
  d.append("now", core::DateTime{c.st.clock.now_ms()});
  return ok_reply(std::move(d));
}

std::string cmd_get_parameter(Ctx& c) {
  Document d;
  bool all = false;
  const Value& v = c.cmd.fields().front().second;
  if (v.is_string() && v.as_string() == "*") all = true;
  if (v.is_document()) all = opt_bool(v.as_document(), "allParameters", false, "getParameter");
  auto want = [&](const char* k) { return all || c.cmd.get(k); };
  if (want("featureCompatibilityVersion")) {
    Document f;
    f.append("version", "6.0");
    d.append("featureCompatibilityVersion", std::move(f));
  }
  if (want("enableTestCommands")) d.append("enableTestCommands", c.st.test_commands);
  if (want("authenticationMechanisms"))
    d.append("authenticationMechanisms", Array{Value("SCRAM-SHA-1"), Value("SCRAM-SHA-256")});
  if (d.empty() && !all) fail(72, "no option found to get");
  return ok_reply(std::move(d));
}

std::string cmd_server_status(Ctx& c) {
  Document d;
  d.append("host", "docstore");
  d.append("version", "6.0.0");
  d.append("process", "docstore");
  d.append("uptime", std::chrono::duration<double>(Clock::now() - c.st.started).count());
  d.append("localTime", core::DateTime{c.st.clock.now_ms()});
  Document conns;
  conns.append("current", static_cast<int32_t>(c.st.connections.load()));
  d.append("connections", std::move(conns));
  return ok_reply(std::move(d));
}

// ---- Users ---------------------------------------------------------------------------------------

Document credential_doc(const ScramCredential& cr) {
  Document d;
  d.append("iterationCount", int32_t{cr.iterations});
  d.append("salt", base64_encode(cr.salt));
  d.append("storedKey", base64_encode(cr.stored_key));
  d.append("serverKey", base64_encode(cr.server_key));
  return d;
}

std::optional<ScramCredential> credential_from(const Value* v) {
  if (!v || !v->is_document()) return std::nullopt;
  const Document& d = v->as_document();
  const Value *it = d.get("iterationCount"), *sa = d.get("salt"), *st = d.get("storedKey"), *sv = d.get("serverKey");
  if (!it || !it->is_number() || !sa || !sa->is_string() || !st || !st->is_string() || !sv || !sv->is_string())
    return std::nullopt;
  auto salt = base64_decode(sa->as_string()), stored = base64_decode(st->as_string()),
       server = base64_decode(sv->as_string());
  if (!salt || !stored || !server) return std::nullopt;
  ScramCredential cr;
  cr.iterations = static_cast<int>(it->integer());
  cr.salt = *salt;
  cr.stored_key = *stored;
  cr.server_key = *server;
  return cr;
}

std::string user_name_arg(const Value& v, const std::string& cmd) {
  if (!v.is_string() || v.as_string().empty()) fail(2, "'" + cmd + "' must be a non-empty user name");
  return v.as_string();
}

void require_admin(Ctx& c) {
  if (c.db != "admin") fail(2, "users are kept in the admin database; run " + c.name + " there");
}

std::string cmd_create_user(Ctx& c) {
  check_fields(c.cmd, "createUser", {"pwd", "roles", "customData", "mechanisms", "digestPassword",
                                     "authenticationRestrictions"});
  require_admin(c);
  std::string name = user_name_arg(c.cmd.fields().front().second, "createUser");
  WriteConcern wc = parse_write_concern(c.cmd);
  const Value* pwd = c.cmd.get("pwd");
  if (!pwd || !pwd->is_string() || pwd->as_string().empty()) fail(2, "createUser needs a non-empty 'pwd' text");
  const Array* roles = opt_array(c.cmd, "roles", "createUser");
  if (!roles) fail(9, "\"createUser\" command requires a \"roles\" array");
  if (!opt_bool(c.cmd, "digestPassword", true, "createUser")) fail(2, "digestPassword:false is not supported");
  const Document* custom = opt_doc(c.cmd, "customData", "createUser");
  bool sha1 = true, sha256 = true;
  if (const Array* mechs = opt_array(c.cmd, "mechanisms", "createUser")) {
    if (mechs->empty()) fail(2, "mechanisms field must not be empty");
    sha1 = sha256 = false;
    for (const auto& m : *mechs) {
      if (m.is_string() && m.as_string() == "SCRAM-SHA-1") sha1 = true;
      else if (m.is_string() && m.as_string() == "SCRAM-SHA-256") sha256 = true;
      else fail(2, "Unknown auth mechanism " + show(m));
    }
  }
  if (c.st.users.find(name)) fail(51003, "User \"" + name + "@admin\" already exists");
  User u = make_user(name, pwd->as_string(), sha1, sha256);
  Document doc;
  doc.append("_id", "admin." + name);
  doc.append("user", name);
  doc.append("db", "admin");
  Document creds;
  if (sha1) creds.append("SCRAM-SHA-1", credential_doc(u.sha1));
  if (sha256) creds.append("SCRAM-SHA-256", credential_doc(u.sha256));
  doc.append("credentials", std::move(creds));
  doc.append("roles", *roles);
  if (custom) doc.append("customData", *custom);
  std::string bytes = core::to_bson_bytes(doc);
  uint64_t lsn;
  {
    Store::WriteScope ws(*c.st.store, "admin", kUsersColl, true);
    Collection* coll = ws.coll();
    DocPtr d = make_doc(bytes);
    if (coll->slot_of(d->id_key()) || !c.st.users.insert(std::move(u)))
      fail(51003, "User \"" + name + "@admin\" already exists");
    coll->insert(d);
    ws.log(WriteOp::kInsert, bytes);
    lsn = ws.commit();
  }
  defer_durable(c, lsn, wc.j);
  return ok_reply({});
}

std::string cmd_drop_user(Ctx& c) {
  check_fields(c.cmd, "dropUser", {});
  require_admin(c);
  std::string name = user_name_arg(c.cmd.fields().front().second, "dropUser");
  WriteConcern wc = parse_write_concern(c.cmd);
  auto u = c.st.users.find(name);
  if (!u) fail(11, "User '" + name + "@admin' not found");
  if (u->from_file) fail(2, "User '" + name + "@admin' is defined by the users file; remove it there");
  uint64_t lsn = 0;
  {
    Store::WriteScope ws(*c.st.store, "admin", kUsersColl, false);
    if (Collection* coll = ws.coll()) {
      Value id("admin." + name);
      if (auto slot = coll->slot_of(id_key_of(id))) {
        coll->remove_slot(*slot);
        ws.log(WriteOp::kDelete, core::to_bson_bytes(Document{{"_id", id}}));
      }
    }
    if (!c.st.users.remove(name)) fail(11, "User '" + name + "@admin' not found");
    lsn = ws.commit();
  }
  defer_durable(c, lsn, wc.j);
  return ok_reply({});
}

std::string cmd_users_info(Ctx& c) {
  check_fields(c.cmd, "usersInfo", {"showCredentials", "showCustomData", "showPrivileges",
                                    "showAuthenticationRestrictions"});
  require_admin(c);
  bool show_creds = opt_bool(c.cmd, "showCredentials", false, "usersInfo");
  bool show_custom = opt_bool(c.cmd, "showCustomData", true, "usersInfo");
  // Which users: 1 (all), a name, {user, db}, or an array of those.
  std::optional<std::set<std::string>> wanted;
  const Value& arg = c.cmd.fields().front().second;
  auto add_one = [&](const Value& v) {
    if (v.is_string()) {
      wanted->insert(v.as_string());
    } else if (v.is_document()) {
      const Value* un = v.as_document().get("user");
      const Value* db = v.as_document().get("db");
      if (!un || !un->is_string() || !db || !db->is_string()) fail(2, "User name must contain a 'user' and 'db' field");
      if (db->as_string() == "admin") wanted->insert(un->as_string());
    } else {
      fail(14, "User name must be a text or {user, db}");
    }
  };
  if (arg.is_array()) {
    wanted.emplace();
    for (const auto& v : arg.as_array()) add_one(v);
  } else if (arg.is_string() || arg.is_document()) {
    wanted.emplace();
    add_one(arg);
  } else if (!arg.is_number() || arg.number() != 1) {
    fail(14, "usersInfo takes 1, a user name, {user, db} or an array of them");
  }
  CollPtr coll = c.st.store->get("admin", kUsersColl);
  Array out;
  for (const User& u : c.st.users.all()) {
    if (wanted && !wanted->count(u.name)) continue;
    Document d;
    d.append("_id", "admin." + u.name);
    d.append("user", u.name);
    d.append("db", "admin");
    DocPtr stored = coll && !u.from_file ? coll->find_id(id_key_of(Value("admin." + u.name))) : nullptr;
    if (show_creds) {
      Document creds;
      if (u.sha1.iterations > 0) creds.append("SCRAM-SHA-1", credential_doc(u.sha1));
      if (u.sha256.iterations > 0) creds.append("SCRAM-SHA-256", credential_doc(u.sha256));
      d.append("credentials", std::move(creds));
    }
    Document stored_doc = stored ? stored->doc() : Document{};
    const Value* roles = stored_doc.get("roles");
    d.append("roles", roles ? *roles : Value(Array{}));
    if (const Value* cd = stored_doc.get("customData"); cd && show_custom) d.append("customData", *cd);
    d.append("mechanisms", user_mechanisms(u));
    out.push_back(Value(std::move(d)));
  }
  Document r;
  r.append("users", std::move(out));
  return ok_reply(std::move(r));
}

bool unauthenticated_allowed(const std::string& n) {
  return n == "hello" || n == "isMaster" || n == "ismaster" || n == "saslStart" || n == "saslContinue" ||
         n == "ping" || n == "buildInfo" || n == "buildinfo" || n == "endSessions";
}

std::string dispatch(Ctx& c) {
  const std::string& n = c.name;
  if (c.st.auth && !c.s.authenticated && !unauthenticated_allowed(n))
    fail(13, "command " + n + " requires authentication");
  if (n == "hello") return cmd_hello(c, false);
  if (n == "isMaster" || n == "ismaster") return cmd_hello(c, true);
  if (n == "saslStart") return cmd_sasl_start(c);
  if (n == "saslContinue") return cmd_sasl_continue(c);
  if (n == "ping" || n == "endSessions") return ok_reply({});
  if (n == "buildInfo" || n == "buildinfo") return cmd_build_info(c);
  static const std::set<std::string> on_a_collection = {
      "find", "insert", "update", "delete", "findAndModify", "findandmodify", "count", "distinct", "aggregate",
      "create", "drop", "createIndexes", "listIndexes", "dropIndexes", "deleteIndexes"};
  if (on_a_collection.count(n) && c.cmd.fields().front().second.is_string())
    refuse_users_collection(c.db, c.cmd.fields().front().second.as_string(), n);
  if (n == "find") return cmd_find(c);
  if (n == "getMore") return cmd_get_more(c);
  if (n == "killCursors") return cmd_kill_cursors(c);
  if (n == "insert") return cmd_insert(c);
  if (n == "update") return cmd_update(c);
  if (n == "delete") return cmd_delete(c);
  if (n == "findAndModify" || n == "findandmodify") return cmd_find_and_modify(c);
  if (n == "count") return cmd_count(c);
  if (n == "distinct") return cmd_distinct(c);
  if (n == "aggregate") return cmd_aggregate(c);
  if (n == "create") return cmd_create(c);
  if (n == "drop") return cmd_drop(c);
  if (n == "dropDatabase") return cmd_drop_database(c);
  if (n == "renameCollection") return cmd_rename_collection(c);
  if (n == "createUser") return cmd_create_user(c);
  if (n == "dropUser") return cmd_drop_user(c);
  if (n == "usersInfo") return cmd_users_info(c);
  if (n == "listCollections") return cmd_list_collections(c);
  if (n == "listDatabases") return cmd_list_databases(c);
  if (n == "createIndexes") return cmd_create_indexes(c);
  if (n == "listIndexes") return cmd_list_indexes(c);
  if (n == "dropIndexes" || n == "deleteIndexes") return cmd_drop_indexes(c);
  if (n == "getParameter") return cmd_get_parameter(c);
  if (n == "serverStatus") return cmd_server_status(c);
  if (c.st.test_commands && c.db == "admin") {
    if (n == "setClock") return cmd_set_clock(c);
    if (n == "advanceClock") return cmd_advance_clock(c);
    if (n == "getClock") return cmd_get_clock(c);
    if (n == "configureFailPoint") return cmd_configure_fail_point(c);
  }
  fail(59, "no such command: '" + n + "'");
}

}  // namespace

void load_catalog_users(ServerState& st) {
  CollPtr coll = st.store->get("admin", kUsersColl);
  if (!coll) return;
  coll->snapshot().for_each([&](const DocPtr& sd) {
    Document d = sd->doc();
    const Value* name = d.get("user");
    const Value* creds = d.get("credentials");
    if (!name || !name->is_string() || !creds || !creds->is_document()) return true;
    User u;
    u.name = name->as_string();
    if (auto cr = credential_from(creds->as_document().get("SCRAM-SHA-1"))) u.sha1 = *cr;
    if (auto cr = credential_from(creds->as_document().get("SCRAM-SHA-256"))) u.sha256 = *cr;
    if (u.sha1.iterations > 0 || u.sha256.iterations > 0) st.users.put(std::move(u));
    return true;
  });
}

// ---- Cursors ----------------------------------------------------------------------------------------

int64_t CursorManager::add(std::unique_ptr<Cursor> c) {
  std::lock_guard lk(mu_);
  int64_t id;
  do {
    id = static_cast<int64_t>(rng_() & 0x7FFFFFFFFFFFFFFFull);
  } while (id == 0 || cursors_.count(id));
  c->id = id;
  cursors_.emplace(id, std::move(c));
  return id;
}

std::unique_ptr<Cursor> CursorManager::take(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end() || !it->second) return nullptr;
  auto c = std::move(it->second);
  cursors_.erase(it);
  return c;
}

void CursorManager::put_back(std::unique_ptr<Cursor> c) {
  std::lock_guard lk(mu_);
  int64_t id = c->id;
  cursors_.emplace(id, std::move(c));
}

bool CursorManager::kill(int64_t id, const std::string& ns, const std::string& user) {
  std::unique_ptr<Cursor> dead;  // freed after the lock
  std::lock_guard lk(mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end() || !it->second || it->second->ns != ns || it->second->user != user) return false;
  dead = std::move(it->second);
  cursors_.erase(it);
  return true;
}

void CursorManager::reap(std::chrono::steady_clock::duration idle) {
  auto now = Clock::now();
  std::vector<std::unique_ptr<Cursor>> dead;
  {
    std::lock_guard lk(mu_);
    for (auto it = cursors_.begin(); it != cursors_.end();) {
      if (!it->second->no_timeout && now - it->second->last_used > idle) {
        dead.push_back(std::move(it->second));
        it = cursors_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

size_t CursorManager::size() {
  std::lock_guard lk(mu_);
  return cursors_.size();
}

// ---- Requests ---------------------------------------------------------------------------------------

namespace {

// One line per failed command, the client's text escaped, within the connection's budget.
void log_failure(Session& s, spdlog::level::level_enum level, const std::string& name, std::string_view why, int code) {
  if (!s.log_budget.allow()) return;
  const uint64_t skipped = s.log_budget.skipped();
  if (skipped)
    spdlog::log(level, "connection {}: command {} failed: {} ({}); {} earlier failures not logged", s.connection_id,
                log_safe(name), log_safe(why, 1024), code, skipped);
  else
    spdlog::log(level, "connection {}: command {} failed: {} ({})", s.connection_id, log_safe(name), log_safe(why, 1024),
                code);
}

}  // namespace

std::string journal_failed_reply() {
  return error_reply(14031,
                     "the write could not be written to the journal (out of disk space) and is not durable; "
                     "it stays applied in memory and reaches the journal once there is room, unless the server "
                     "stops first. Writes are refused until then");
}

Outcome run_request(ServerState& st, Session& s, const wire::Request& req) {
  Outcome out;
  auto start = Clock::now();
  std::string name = "?";
  try {
    Document cmd;
    try {
      cmd = core::from_bson(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
    } catch (const core::BsonError& e) {
      throw CommandError{22, std::string("invalid BSON in command: ") + e.what()};
    }
    if (req.legacy_query) {
      if (const Value* q = cmd.get("$query"); q && q->is_document()) {
        Document inner = q->as_document();
        cmd = std::move(inner);
      } else if (const Value* q2 = cmd.get("query"); q2 && q2->is_document() && cmd.size() <= 3 &&
                                                        !cmd.empty() && cmd.fields().front().first == "query") {
        Document inner = q2->as_document();
        cmd = std::move(inner);
      }
    }
    // An insert's documents are stored as their bytes: they are checked here and read by the
    // insert itself only where it needs their fields, so each stands as an empty placeholder.
    const bool insert_docs = !cmd.empty() && cmd.fields().front().first == "insert";
    for (const auto& seq : req.sequences) {
      if (cmd.contains(seq.identifier)) throw CommandError{40413, "Duplicate field name in OP_MSG: " + seq.identifier};
      const bool placeholders = insert_docs && seq.identifier == "documents";
      Array docs;
      docs.reserve(seq.docs.size());
      for (auto dv : seq.docs) {
        try {
          if (placeholders) {
            core::validate_bson(reinterpret_cast<const uint8_t*>(dv.data()), dv.size());
            docs.push_back(Value(Document{}));
          } else {
            docs.push_back(Value(core::from_bson(reinterpret_cast<const uint8_t*>(dv.data()), dv.size())));
          }
        } catch (const core::BsonError& e) {
          throw CommandError{22, std::string("invalid BSON in document sequence: ") + e.what()};
        }
      }
      cmd.append(seq.identifier, Value(std::move(docs)));
    }
    if (cmd.empty()) throw CommandError{59, "no such command: ''"};
    name = cmd.fields().front().first;
    std::string db;
    if (req.legacy_query) {
      const std::string& ns = req.query_ns;
      auto dot = ns.find('.');
      if (dot == std::string::npos || ns.substr(dot + 1) != "$cmd") {
        Document e;
        e.append("$err", "OP_QUERY is no longer supported. The client driver may require an upgrade.");
        e.append("code", int32_t{5739101});
        e.append("ok", 0.0);
        out.reply = core::to_bson_bytes(e);
        return out;
      }
      db = ns.substr(0, dot);
    } else {
      const Value* dbv = cmd.get("$db");
      if (!dbv || !dbv->is_string()) throw CommandError{40571, "OP_MSG requests require a $db argument"};
      db = dbv->as_string();
    }
    if (db.empty() || db.find_first_of("/\\. \"$\0", 0, 7) != std::string::npos)
      if (!(db == "$external")) throw CommandError{73, "Invalid database name: '" + db + "'"};
    Ctx c{st, s, req, cmd, name, db, {}, 0, 0, std::nullopt, {}, {}, {}, {}};
    DeadlineScope deadline(cmd, name, start);
    // failCommand: decided before the command runs.
    std::string wce;
    if (st.test_commands && name != "configureFailPoint") {
      FailPoint& fp = st.fail_point;
      std::unique_lock lk(fp.mu);
      if (fp.active && std::find(fp.commands.begin(), fp.commands.end(), name) != fp.commands.end()) {
        if (fp.times > 0 && --fp.times == 0) fp.active = false;
        int64_t block = fp.block_ms;
        bool close = fp.close_connection;
        int code = fp.error_code;
        std::string labels = fp.error_labels;
        wce = fp.write_concern_error;
        lk.unlock();
        if (block > 0) std::this_thread::sleep_for(std::chrono::milliseconds(block));
        if (close) {
          out.close = true;
          return out;
        }
        if (code) {
          Document d;
          d.append("ok", 0.0);
          d.append("errmsg", "Failing command via 'failCommand' failpoint");
          d.append("code", static_cast<int32_t>(code));
          d.append("codeName", code_name(code));
          if (!labels.empty()) {
            Document l = core::from_bson(reinterpret_cast<const uint8_t*>(labels.data()), labels.size());
            d.append("errorLabels", l.at("l"));
          }
          out.reply = core::to_bson_bytes(d);
          return out;
        }
      }
    }
    out.reply = dispatch(c);
    if (name == "count" || name == "distinct") check_deadline();
    out.wait_lsn = c.wait_lsn;
    out.wait_j = c.wait_j;
    if (!wce.empty()) {
      Document r = core::from_bson(reinterpret_cast<const uint8_t*>(out.reply.data()), out.reply.size());
      r.append("writeConcernError", Value(core::from_bson(reinterpret_cast<const uint8_t*>(wce.data()), wce.size())));
      out.reply = core::to_bson_bytes(r);
    }
    out.spent = std::move(cmd);
  } catch (const CommandError& e) {
    if (e.code != 18) log_failure(s, spdlog::level::warn, name, e.message, e.code);
    out.reply = error_reply(e.code, e.message, e.extra);
  } catch (const query::Error& e) {
    log_failure(s, spdlog::level::warn, name, e.what(), e.code);
    out.reply = error_reply(e.code, e.what());
  } catch (const core::BsonError& e) {
    out.reply = error_reply(22, e.what());
  } catch (const std::bad_alloc&) {
    out.reply = error_reply(146, "out of memory");
  } catch (const StorageFull& e) {
    log_failure(s, spdlog::level::warn, name, e.what(), 14031);
    out.reply = error_reply(14031, e.what());
  } catch (const std::exception& e) {
    log_failure(s, spdlog::level::err, name, e.what(), 1);
    out.reply = error_reply(1, std::string("internal error: ") + e.what());
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (ms > 100) spdlog::info("slow command {} took {} ms", log_safe(name), ms);
  if (out.reply.size() > static_cast<size_t>(wire::kMaxBsonObjectSize) + 16 * 1024)
    out.reply = error_reply(10334, "reply too large");
  if (req.more_to_come) out.reply.clear();
  return out;
}

}  // namespace docstore
