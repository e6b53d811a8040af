// The command context and the helpers every command family uses.
#include "docstore/command_context.h"

namespace docstore {
namespace cmds {

void fail(int code, std::string msg) { throw CommandError{code, std::move(msg), std::nullopt}; }

// Users made by createUser live in admin.system.users (salted keys only, journaled like any
// write); users of --users-file are fixed by that file. Only the user commands (createUser,
// dropUser, usersInfo) reach that collection: reading it would hand out the stored keys, and a
// write would add or change a login behind their back. It is not listed by listCollections and
// survives dropDatabase of admin, as users do in MongoDB.

bool is_users_collection(const std::string& db, const std::string& coll) { return db == "admin" && coll == kUsersColl; }

void refuse_users_collection(const std::string& db, const std::string& coll, const std::string& what) {
  if (is_users_collection(db, coll))
    fail(13, "not authorized on admin to " + what + " " + db + "." + coll +
                 "; users are managed with createUser, dropUser and usersInfo");
}

// ---- BSON helpers ----------------------------------------------------------------------------

thread_local std::optional<Clock::time_point> t_deadline;

void check_deadline() {
  if (t_deadline && Clock::now() > *t_deadline) fail(50, "operation exceeded time limit");
}

std::string error_reply(int code, const std::string& msg, const std::optional<Document>& extra) {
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
    fail(10334,
         "BSONObj size: " + std::to_string(bytes.size()) + " is invalid. Size must be between 0 and 16793600(16MB)");
  return make_doc(bytes);
}

// in[from, to) encoded for a reply (projected first when proj is set), on helper threads when
// there are many; the first document that cannot be encoded fails the command, as in order.
std::vector<DocPtr> encode_all(const std::vector<const Document*>& in, size_t from, size_t to,
                               const query::Projection* proj) {
  std::vector<DocPtr> out(to - from);
  query::adaptive_for(to - from, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = proj ? doc_from(proj->apply(*in[from + i])) : doc_from(*in[from + i]);
  });
  return out;
}

}  // namespace cmds

using cmds::Document;
using cmds::encode_all;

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

namespace cmds {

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
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return v.as_bool() ? "true" : "false";
    case Value::Type::Int32:
      return std::to_string(v.as_int32());
    case Value::Type::Int64:
      return std::to_string(v.as_int64());
    case Value::Type::Double: {
      char b[64];
      std::snprintf(b, sizeof b, "%.17g", v.as_double());
      return b;
    }
    case Value::Type::String:
      return "\"" + v.as_string() + "\"";
    case Value::Type::ObjectId:
      return "ObjectId('" + v.as_object_id().hex() + "')";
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
    "$db",          "lsid",      "$clusterTime",         "$readPreference", "readConcern",
    "apiVersion",   "apiStrict", "apiDeprecationErrors", "comment",         "maxTimeMS",
    "writeConcern", "$client",   "$configServerState",   "$topologyTime",   "$audit"};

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

void check_stmt_fields(const Document& stmt, const std::string& where,
                       std::initializer_list<std::string_view> allowed) {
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
  if (!v.is_string()) fail(73, "collection name has invalid type " + std::string(v.type_name()));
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
    return p.run(
        picked.size(), [&](size_t i) { return parse_for(p, DocPtr::adopt(nullptr, picked[i]), head.has_value()); },
        c.env, head.has_value());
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

// $unionWith's reading of a collection: the documents of the command's snapshot of db.coll that
// the filter's key predicates leave, through the indexes as a find uses them (every document
// when none applies); nullopt for a view.
std::optional<query::EvalEnv::IndexHits> union_candidates(Ctx& c, const std::string& db, const std::string& name,
                                                          const Document& filter) {
  const Ctx::Read& r = read_source(c, db, name, 1);  // the command's snapshot, taken at first touch
  query::EvalEnv::IndexHits out;
  out.trusted = true;
  if (r.docs) return std::nullopt;
  if (!r.snap) return out;
  KeyPreds kp = key_preds(filter);
  std::optional<std::vector<uint32_t>> slots;
  if (!kp.preds.empty()) {
    slots = r.coll->key_slots_as_of(*r.snap, kp.preds);
    if (kp.has_equality() && (!slots || slots->size() > kManyCandidates)) r.coll->note_unserved(kp.preds);
  }
  if (slots) {
    out.bytes.reserve(slots->size());
    for (uint32_t s : *slots) out.bytes.push_back(r.snap->at(s)->bytes());
    return out;
  }
  out.bytes.reserve(r.snap->live);
  uint64_t seen = 0;
  r.snap->for_each([&](const DocPtr& d) {
    if ((++seen & 1023) == 0) check_deadline();
    out.bytes.push_back(d->bytes());
    return true;
  });
  return out;
}

void setup_env(Ctx& c, const Document* let) {
  c.env.now = core::DateTime{c.st.clock.now_ms()};
  c.env.db = c.db;
  c.env.deadline = t_deadline;
  c.env.stage_memory_limit = c.env.eval_memory_limit = c.st.max_stage_memory;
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
  c.env.read_stored = [&c](const std::string& db,
                           const std::string& coll) -> std::shared_ptr<const query::EvalEnv::Stored> {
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
  c.env.candidates = [&c](const std::string& db, const std::string& coll, const Document& filter) {
    return union_candidates(c, db, coll, filter);
  };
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

}  // namespace cmds
}  // namespace docstore
