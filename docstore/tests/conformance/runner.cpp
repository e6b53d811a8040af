// The CRUD unified-format test runner: runs every test file of a folder against a docstore it
// starts itself (authentication and test commands on) through libmongoc, and prints
// "conformance: N passed, N failed, N skipped". Exits non-zero when a test fails that is not on
// the known-failures list, and with kNoFolder (one line on stderr) when the folder is not there:
// CTest counts that as skipped, as the folder lives outside the checkout.
#include <unistd.h>
#include <sys/mman.h>
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/testing.h"
#include "core/value/value.h"

namespace fs = std::filesystem;
using core::Array;
using core::Document;
using core::Value;

namespace {

// Thrown through skip() to leave a test at any depth. It does not derive from std::exception, so
// main catches it by its own type and uses category as the key of the tally printed at the end.
struct Skip {
  std::string category;
};

// Thrown through failed() when an expectation does not hold. As it is no std::exception either,
// main can tell a failed check from an unexpected throw, which it prints with the word
// "exception".
struct Failure {
  std::string what;
};

// Since neither helper returns, callers may use them as the last statement of a branch: run_op
// ends in skip() without a return value, and match() goes on to dereference actual after its
// missing check.
[[noreturn]] void failed(const std::string& w) { throw Failure{w}; }
[[noreturn]] void skip(const std::string& c) { throw Skip{c}; }

// The JSON writer takes a document, so the value is wrapped under the key "v" and messages read
// like {"v": 5}. Text over 600 bytes is cut there and gets "..." so that one large document does
// not flood the report.
std::string show(const Value& v) {
  Document d;
  d.append("v", v);
  std::string j = core::to_relaxed_json(d);
  return j.size() > 600 ? j.substr(0, 600) + "..." : j;
}

// Keeps an absent value apart from a null one in messages: an absent value prints as (missing), a
// null is shown as JSON.
std::string show(const std::optional<Value>& v) { return v ? show(*v) : std::string("(missing)"); }

core::BsonPtr bson(const Document& d) { return core::to_bson(d); }

Document from(const bson_t* b) { return core::from_bson(b); }

// An array as a BSON document with keys "0", "1", ... (how libmongoc takes pipelines).
Document array_doc(const Array& a) {
  Document d;
  for (size_t i = 0; i < a.size(); ++i) d.append(std::to_string(i), a[i]);
  return d;
}

// Decimal128 is carried as an opaque value, so Value::is_number() alone does not cover it. This
// wider test decides what $$type "number" accepts; to compare by value, match() also asks for
// Value::is_number() on both sides.
bool is_number(const Value& v) {
  return v.is_number() || (v.is_opaque() && v.as_opaque().type() == BSON_TYPE_DECIMAL128);
}

double num(const Value& v) {
  if (v.is_number()) return v.number();
  return 0;
}

// Gives the type names that $$type expectations are written in. "number" is not among them because
// it stands for several types, and match() handles it apart. An opaque type without a case gives
// "?".
std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "bool";
    case Value::Type::Int32:
      return "int";
    case Value::Type::Int64:
      return "long";
    case Value::Type::Double:
      return "double";
    case Value::Type::String:
      return "string";
    case Value::Type::ObjectId:
      return "objectId";
    case Value::Type::DateTime:
      return "date";
    case Value::Type::Array:
      return "array";
    case Value::Type::Document:
      return "object";
    case Value::Type::Opaque:
      switch (v.as_opaque().type()) {
        case BSON_TYPE_BINARY:
          return "binData";
        case BSON_TYPE_UNDEFINED:
          return "undefined";
        case BSON_TYPE_REGEX:
          return "regex";
        case BSON_TYPE_DBPOINTER:
          return "dbPointer";
        case BSON_TYPE_CODE:
          return "javascript";
        case BSON_TYPE_SYMBOL:
          return "symbol";
        case BSON_TYPE_CODEWSCOPE:
          return "javascriptWithScope";
        case BSON_TYPE_TIMESTAMP:
          return "timestamp";
        case BSON_TYPE_DECIMAL128:
          return "decimal";
        case BSON_TYPE_MINKEY:
          return "minKey";
        case BSON_TYPE_MAXKEY:
          return "maxKey";
        default:
          return "?";
      }
  }
  return "?";
}

// True only when op is the sole key. A document that holds an operator next to other fields is not
// treated as an operator but compared field by field.
bool special(const Value& v, const char* op) {
  return v.is_document() && v.as_document().size() == 1 && v.as_document().fields()[0].first == op;
}

// The format's matching: extra fields allowed in root documents (and documents directly in a
// root array), numbers equal across kinds, $$exists, $$type, $$unsetOrMatches.
void match(const Value& expected, const std::optional<Value>& actual, bool root, const std::string& path) {
  // The operators come before the general missing check below, because $$unsetOrMatches and
  // $$exists can both be satisfied by an absent value. root is handed on unchanged, so an operand
  // standing at the root still allows extra fields.
  if (special(expected, "$$unsetOrMatches")) {
    if (!actual) return;
    return match(expected.as_document().fields()[0].second, actual, root, path);
  }
  if (special(expected, "$$exists")) {
    // An operand that is not a bool counts as true. Presence is all that is tested: a field
    // holding null exists.
    bool want = expected.as_document().fields()[0].second.is_bool()
                    ? expected.as_document().fields()[0].second.as_bool()
                    : true;
    if (want != actual.has_value()) failed(path + ": $$exists " + (want ? "true" : "false") + " but " + show(actual));
    return;
  }
  if (special(expected, "$$type")) {
    if (!actual) failed(path + ": missing, expected a type");
    // The operand is one name or an array of names, and one hit is enough. For example an Int64
    // passes for "long", for ["int", "long"] and for "number".
    const Value& t = expected.as_document().fields()[0].second;
    std::vector<std::string> names;
    if (t.is_string()) names.push_back(t.as_string());
    if (t.is_array())
      for (auto& e : t.as_array()) names.push_back(e.as_string());
    std::string have = type_name(*actual);
    for (auto& n : names)
      if (n == have || (n == "number" && is_number(*actual))) return;
    failed(path + ": type " + have + " not in $$type");
  }
  // rfind with position 0 is a prefix test. A one-key document whose key starts with $$ but was
  // not handled above is an operator, never a literal field, so one that is not supported skips
  // the test instead of giving a false mismatch.
  if (expected.is_document() && expected.as_document().size() == 1 &&
      expected.as_document().fields()[0].first.rfind("$$", 0) == 0) {
    const std::string& op = expected.as_document().fields()[0].first;
    if (op == "$$lte") {
      if (!actual || !is_number(*actual) || num(*actual) > num(expected.as_document().fields()[0].second))
        failed(path + ": not $$lte");
      return;
    }
    skip("operator " + op);
  }
  // From here on actual holds a value, since failed() throws; the dereferences below rely on that.
  if (!actual) failed(path + ": missing, expected " + show(expected));
  if (expected.is_document()) {
    if (!actual->is_document()) failed(path + ": expected a document, got " + show(actual));
    const Document& e = expected.as_document();
    const Document& a = actual->as_document();
    // Fields are looked up by name, so their order in the actual document does not matter. Nested
    // values go down with root false: expected {a: 1} accepts {a: 1, b: 2} at the root, but {x:
    // {a: 1}} rejects {x: {a: 1, b: 2}}.
    for (const auto& [k, v] : e) {
      const Value* av = a.get(k);
      match(v, av ? std::optional<Value>(*av) : std::nullopt, false, path + "." + k);
    }
    if (!root)
      for (const auto& [k, v] : a)
        if (!e.contains(k)) failed(path + ": unexpected field " + k);
    return;
  }
  if (expected.is_array()) {
    if (!actual->is_array()) failed(path + ": expected an array, got " + show(actual));
    const Array& e = expected.as_array();
    const Array& a = actual->as_array();
    // Lengths must agree even at the root; the leniency about extra fields does not extend to
    // extra elements. The check also keeps a[i] in range in the loop below.
    if (e.size() != a.size())
      failed(path + ": expected " + std::to_string(e.size()) + " elements, got " + std::to_string(a.size()) + ": " +
             show(actual));
    for (size_t i = 0; i < e.size(); ++i) match(e[i], a[i], root, path + "[" + std::to_string(i) + "]");
    return;
  }
  // Decimal128 values fail the second pair of tests and fall through to the plain comparison at
  // the end.
  if (is_number(expected) && is_number(*actual) && expected.is_number() && actual->is_number()) {
    // If one side is a double both are compared as doubles, so 1 equals 1.0, and NaN is taken as
    // equal to NaN, which == would refuse. Two integers are compared as integers, because doubles
    // cannot tell 9007199254740993 from 9007199254740992.
    if (expected.is_double() || actual->is_double()) {
      if (num(expected) == num(*actual) || (std::isnan(num(expected)) && std::isnan(num(*actual)))) return;
    } else if (expected.integer() == actual->integer()) {
      return;
    }
    failed(path + ": expected " + show(expected) + ", got " + show(actual));
  }
  if (!(expected == *actual)) failed(path + ": expected " + show(expected) + ", got " + show(actual));
}

// ---- Entities ----------------------------------------------------------------------------------

struct ClientEnt {
  mongoc_client_t* c = nullptr;
  ~ClientEnt() {
    if (c) mongoc_client_destroy(c);
  }
};
// client is the id of the client entity, the key into Runner::clients, while name is the
// database's name on the server.
struct DbEnt {
  std::string client, name;
  mongoc_database_t* d = nullptr;
  ~DbEnt() {
    if (d) mongoc_database_destroy(d);
  }
};
// client is again an entity id, taken over from the database entity, but db is the server's
// database name and not the id of that entity.
struct CollEnt {
  std::string client, db, name;
  mongoc_collection_t* c = nullptr;
  ~CollEnt() {
    if (c) mongoc_collection_destroy(c);
  }
};

// An operation's error in the form check_error() reads. A domain of 0 means that nothing went
// wrong, which is how the callers of drain() tell a cursor that ended normally from one that broke
// off.
struct OpError {
  // True when the error was raised in the driver and not reported by the server; error_of()
  // decides it from the error domain.
  bool client = false;
  uint32_t domain = 0, code = 0;
  std::string message;
  // The server's reply as far as there was one; codeName, errorLabels and writeErrors are looked
  // up here.
  Document reply;
};

// Holds the entities of one test at a time, keyed by the ids the test file gives them. base_uri
// and admin must be set before the first run_test(), and reset() must run before mongoc_cleanup(),
// as the maps own libmongoc handles.
struct Runner {
  std::string base_uri;
  std::map<std::string, std::unique_ptr<ClientEnt>> clients;
  std::map<std::string, std::unique_ptr<DbEnt>> dbs;
  std::map<std::string, std::unique_ptr<CollEnt>> colls;
  // Ids of the clients that sent a failPoint operation in this test. A non-empty set is what makes
  // disable_fail_points() talk to the server.
  std::set<std::string> fail_point_clients;

  // Client for setup, outcome reads and switching off fail points, kept apart from the test's own
  // clients so that their URI options do not affect it. Runner does not own it: main creates and
  // destroys it.
  mongoc_client_t* admin = nullptr;

  void reset() {
    // Dependents go first: collections and databases are released while the clients they were made
    // from still exist.
    colls.clear();
    dbs.clear();
    for (auto& c : fail_point_clients) {
      (void)c;
    }
    clients.clear();
  }

  void disable_fail_points() {
    // Makes repeated calls cheap. run_test() calls this before reading the outcome and main calls
    // it again after every test, so a test that used no fail point, or has already cleared it,
    // costs no round trip.
    if (fail_point_clients.empty()) return;
    bson_t* cmd = BCON_NEW("configureFailPoint", BCON_UTF8("failCommand"), "mode", BCON_UTF8("off"));
    // The failCommand fail point belongs to the server, not to a connection, so switching it off
    // once through admin covers every client that set it.
    mongoc_client_command_simple(admin, "admin", cmd, nullptr, nullptr, nullptr);
    bson_destroy(cmd);
    fail_point_clients.clear();
  }

  // Translates a writeConcern document of a test file. The caller owns the result and has to
  // destroy it, which it can do right after passing it to a libmongoc setter, since those keep
  // their own copy.
  static mongoc_write_concern_t* write_concern(const Document& wc) {
    mongoc_write_concern_t* w = mongoc_write_concern_new();
    if (const Value* v = wc.get("w")) {
      if (v->is_number()) mongoc_write_concern_set_w(w, static_cast<int32_t>(v->integer()));
      else if (v->is_string() && v->as_string() == "majority")
        mongoc_write_concern_set_w(w, MONGOC_WRITE_CONCERN_W_MAJORITY);
    }
    if (const Value* j = wc.get("journal")) mongoc_write_concern_set_journal(w, j->as_bool());
    return w;
  }

  void create_entities(const Array& ents) {
    // Order in the file matters: a database looks up its client and a collection its database with
    // at(), which throws for an id not created yet, and main then counts the test as failed.
    for (const auto& e : ents) {
      // Each entry is a document with a single field: its name is the kind of entity and its value
      // the description.
      const auto& [kind, spec_v] = e.as_document().fields()[0];
      const Document& desc = spec_v.as_document();
      std::string id = desc.at("id").as_string();
      if (kind == "client") {
        std::string uri = base_uri;
        // The first option needs "?" only when the base URI has no query yet; every later one
        // takes "&". With a base ending in "/?x=1", the option retryWrites false gives
        // "/?x=1&retryWrites=false".
        std::string sep = uri.find('?') == std::string::npos ? "?" : "&";
        if (const Value* uo = desc.get("uriOptions")) {
          for (const auto& [k, v] : uo->as_document()) {
            std::string val;
            if (v.is_bool()) val = v.as_bool() ? "true" : "false";
            else if (v.is_number()) val = std::to_string(v.integer());
            else if (v.is_string()) val = v.as_string();
            else skip("uriOptions");
            uri += sep + k + "=" + val;
            sep = "&";
          }
        }
        auto ce = std::make_unique<ClientEnt>();
        bson_error_t err;
        mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
        if (!u) failed(std::string("bad uri: ") + err.message);
        ce->c = mongoc_client_new_from_uri(u);
        mongoc_uri_destroy(u);
        // Under error API version 2 libmongoc reports server errors in the domain
        // MONGOC_ERROR_SERVER with the server's own code. error_of() depends on that to tell
        // server errors from client errors.
        mongoc_client_set_error_api(ce->c, MONGOC_ERROR_API_VERSION_2);
        clients[id] = std::move(ce);
      } else if (kind == "database") {
        auto de = std::make_unique<DbEnt>();
        de->client = desc.at("client").as_string();
        de->name = desc.at("databaseName").as_string();
        de->d = mongoc_client_get_database(clients.at(de->client)->c, de->name.c_str());
        if (const Value* o = desc.get("databaseOptions"))
          if (const Value* wc = o->as_document().get("writeConcern")) {
            auto* w = write_concern(wc->as_document());
            mongoc_database_set_write_concern(de->d, w);
            mongoc_write_concern_destroy(w);
          }
        dbs[id] = std::move(de);
      } else if (kind == "collection") {
        auto co = std::make_unique<CollEnt>();
        // The database entity supplies both the client id and the real database name, so a
        // collection entity needs to name only its database.
        const DbEnt& de = *dbs.at(desc.at("database").as_string());
        co->client = de.client;
        co->db = de.name;
        co->name = desc.at("collectionName").as_string();
        co->c = mongoc_client_get_collection(clients.at(de.client)->c, de.name.c_str(), co->name.c_str());
        if (const Value* o = desc.get("collectionOptions")) {
          for (const auto& [k, v] : o->as_document()) {
            if (k == "writeConcern") {
              auto* w = write_concern(v.as_document());
              mongoc_collection_set_write_concern(co->c, w);
              mongoc_write_concern_destroy(w);
            } else if (k == "readConcern" || k == "readPreference") {
            } else {
              // An option that is not known here skips the test, as running without it could give
              // a result that says nothing.
              skip("collectionOptions." + k);
            }
          }
        }
        colls[id] = std::move(co);
      } else if (kind == "session") {
        skip("sessions");
      } else {
        skip("entity " + kind);
      }
    }
  }

  // Runs a setup command and turns an error into a test failure, except for error code 26, which
  // is let through as success is. The dropCollection operation tolerates the same code.
  void admin_command(const std::string& db, const Document& cmd) {
    bson_error_t err;
    auto b = bson(cmd);
    bson_t reply;
    bool ok = mongoc_client_command_simple(admin, db.c_str(), b.get(), nullptr, &reply, &err);
    // libmongoc initialises reply on failure too, so it is destroyed whatever ok says.
    bson_destroy(&reply);
    if (!ok && err.code != 26) failed("setup command failed: " + std::string(err.message));
  }

  void initial_data(const Array& data) {
    for (const auto& e : data) {
      const Document& d = e.as_document();
      std::string db = d.at("databaseName").as_string(), coll = d.at("collectionName").as_string();
      // Each collection is dropped and created anew, so that nothing a previous test left in it,
      // neither documents nor options, can reach this one.
      admin_command(db, Document{{"drop", coll}, {"writeConcern", Document{{"w", "majority"}}}});
      Document create{{"create", coll}};
      if (const Value* co = d.get("createOptions"))
        for (const auto& [k, v] : co->as_document()) create.append(k, v);
      create.append("writeConcern", Document{{"w", "majority"}});
      admin_command(db, create);
      const Array& docs = d.at("documents").as_array();
      // The server refuses an insert with no documents, so an empty list ends with the create
      // above, which leaves the collection existing but empty.
      if (!docs.empty()) {
        Array a = docs;
        admin_command(db, Document{{"insert", coll}, {"documents", a}, {"writeConcern", Document{{"w", "majority"}}}});
      }
    }
  }

  std::vector<Document> read_all(const std::string& db, const std::string& coll) {
    mongoc_collection_t* c = mongoc_client_get_collection(admin, db.c_str(), coll.c_str());
    // Sorting by _id gives the documents a fixed order, which the outcome check needs because
    // match() compares arrays position by position.
    auto opts = bson(Document{{"sort", Document{{"_id", int32_t{1}}}}});
    auto filter = bson(Document{});
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter.get(), opts.get(), nullptr);
    std::vector<Document> out;
    // The pointer is valid only until the cursor moves on or is destroyed, so each document is
    // converted before the next step.
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(from(d));
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    return out;
  }

  // ---- Operations --------------------------------------------------------------------------------

  static OpError error_of(const bson_error_t& err, const bson_t* reply) {
    OpError e;
    e.domain = err.domain;
    e.code = err.code;
    e.message = err.message;
    // These three domains carry errors that the server reported; an error from any other domain,
    // such as a bad argument or a failed connection, counts as a client error.
    e.client = !(err.domain == MONGOC_ERROR_SERVER || err.domain == MONGOC_ERROR_WRITE_CONCERN ||
                 err.domain == MONGOC_ERROR_QUERY);
    // An empty BSON document takes 5 bytes, a 4-byte length and a closing zero, so a greater
    // length means that there is at least one field.
    if (reply && reply->len > 5) e.reply = from(reply);
    // The write helpers hand back an assembled reply; the server's code is in the error.
    if (!e.client && !e.reply.contains("code")) e.reply.append("code", static_cast<int32_t>(err.code));
    return e;
  }

  // Arguments minus the named ones, as options (what libmongoc forwards to the server).
  static Document opts_without(const Document& args, std::initializer_list<const char*> drop) {
    Document o;
    for (const auto& [k, v] : args) {
      bool d = false;
      for (auto* x : drop) d |= k == x;
      if (!d) o.append(k, v);
    }
    return o;
  }

  // Stops at arguments that the runner does not support. Without this they would pass through
  // opts_without() into the options sent with the operation. bulk_write() applies the same check
  // to each single request.
  static void check_args(const Document& args) {
    if (args.contains("session")) skip("sessions");
    if (args.contains("collation")) skip("collation");
    if (args.contains("hint")) skip("hint");
    if (args.contains("rawData")) skip("rawData");
    if (args.contains("timeoutMS")) skip("timeoutMS");
  }

  // Takes over the cursor and destroys it. err is written only if the cursor reports an error; the
  // documents read up to that point are still returned, and the callers drop them in that case.
  static std::vector<Document> drain(mongoc_cursor_t* cur, OpError* err) {
    std::vector<Document> out;
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(from(d));
    bson_error_t e;
    const bson_t* reply = nullptr;
    // The error document belongs to the cursor, so error_of() has to convert it before the cursor
    // is destroyed on the next line.
    if (mongoc_cursor_error_document(cur, &e, &reply)) *err = error_of(e, reply);
    mongoc_cursor_destroy(cur);
    return out;
  }

  static Value docs_value(std::vector<Document> docs) {
    Array a;
    for (auto& d : docs) a.push_back(Value(std::move(d)));
    return Value(std::move(a));
  }

  // Counters missing from the reply become 0, so an expected count always has something to compare
  // with. upsertedId is added only when the reply has it, so that expectations of its absence can
  // hold.
  static Value update_result(const Document& r) {
    Document out;
    out.append("matchedCount", r.get("matchedCount") ? *r.get("matchedCount") : Value(int32_t{0}));
    out.append("modifiedCount", r.get("modifiedCount") ? *r.get("modifiedCount") : Value(int32_t{0}));
    out.append("upsertedCount", r.get("upsertedCount") ? *r.get("upsertedCount") : Value(int32_t{0}));
    if (const Value* u = r.get("upsertedId")) out.append("upsertedId", *u);
    return Value(std::move(out));
  }

  // Runs one operation; returns its result, or sets err.
  std::optional<Value> run_op(const Document& op, std::optional<OpError>& err) {
    // object is an entity id, and which map holds it decides which operations are possible:
    // clients first, then the fixed name testRunner, then databases and collections. Whatever is
    // not supported ends in skip().
    std::string name = op.at("name").as_string();
    std::string object = op.at("object").as_string();
    Document args = op.get("arguments") ? op.at("arguments").as_document() : Document{};
    check_args(args);
    bson_error_t e{};
    bson_t reply;
    // Some calls below, such as createCollection and count, do not hand back a reply. Starting
    // with an empty document lets finish() read and destroy it on those paths as well.
    bson_init(&reply);
    // To be called once after the libmongoc call. It builds err while reply is still alive, then
    // destroys reply and returns its content, or an empty document if it had no fields. Paths that
    // read a cursor do not use it and destroy reply themselves.
    auto finish = [&](bool ok) {
      if (!ok) err = error_of(e, &reply);
      Document r = reply.len > 5 ? from(&reply) : Document{};
      bson_destroy(&reply);
      return r;
    };
    if (const Value* pl = args.get("pipeline"); pl && pl->is_array())
      for (const auto& st : pl->as_array())
        if (st.is_document() && st.as_document().contains("$listLocalSessions")) skip("sessions");
    if (clients.count(object)) {
      if (name == "clientBulkWrite") skip("client bulkWrite");
      skip("client operation " + name);
    }
    if (object == "testRunner") {
      if (name == "failPoint") {
        auto fp = bson(args.at("failPoint").as_document());
        bool ok = mongoc_client_command_simple(clients.at(args.at("client").as_string())->c, "admin", fp.get(), nullptr,
                                               &reply, &e);
        // Noted whether or not the command succeeded, so the fail point is switched off afterwards
        // in either case.
        fail_point_clients.insert(args.at("client").as_string());
        finish(ok);
        return std::nullopt;
      }
      skip("testRunner " + name);
    }
    if (dbs.count(object)) {
      DbEnt& de = *dbs.at(object);
      if (name == "aggregate") {
        auto pipeline = bson(array_doc(args.at("pipeline").as_array()));
        auto opts = bson(opts_without(args, {"pipeline"}));
        OpError oe;
        // The aggregate helper returns a cursor and no reply; errors, including those from
        // starting the pipeline, show up only when drain() reads it.
        auto docs = drain(mongoc_database_aggregate(de.d, pipeline.get(), opts.get(), nullptr), &oe);
        bson_destroy(&reply);
        if (oe.domain) {
          err = oe;
          return std::nullopt;
        }
        return docs_value(std::move(docs));
      }
      if (name == "createCollection") {
        std::string coll = args.at("collection").as_string();
        auto opts = bson(opts_without(args, {"collection"}));
        mongoc_collection_t* c = mongoc_database_create_collection(de.d, coll.c_str(), opts.get(), &e);
        // The handle serves only as the sign of success; tests reach the collection through
        // entities of their own.
        if (c) mongoc_collection_destroy(c);
        finish(c != nullptr);
        return std::nullopt;
      }
      if (name == "dropCollection") {
        auto cmd = bson(Document{{"drop", args.at("collection").as_string()}});
        bool ok = mongoc_database_command_simple(de.d, cmd.get(), nullptr, &reply, &e);
        // Code 26 is turned into success before finish() sees it, so err stays unset and the
        // operation counts as passed.
        if (!ok && e.code == 26) ok = true;
        finish(ok);
        return std::nullopt;
      }
      if (name == "runCommand") {
        auto cmd = bson(args.at("command").as_document());
        bool ok = mongoc_database_command_simple(de.d, cmd.get(), nullptr, &reply, &e);
        // The result is the server's entire reply. If the command fails it is returned together
        // with err, so both can be checked.
        return Value(finish(ok));
      }
      skip("database operation " + name);
    }
    if (!colls.count(object)) skip("object " + object);
    mongoc_collection_t* c = colls.at(object)->c;
    Document empty;
    // An operation without a filter gets the empty one, which matches every document.
    auto filter_of = [&]() { return bson(args.get("filter") ? args.at("filter").as_document() : empty); };
    if (name == "insertOne") {
      Document doc = args.at("document").as_document();
      // The _id is generated here and put first, so that it is known and can be returned as
      // insertedId. Left to libmongoc, an added _id would not come back to this code.
      if (!doc.contains("_id")) {
        Document d2;
        d2.append("_id", Value(core::ObjectId::generate()));
        for (auto& [k, v] : doc) d2.append(k, v);
        doc = std::move(d2);
      }
      Value id = doc.at("_id");
      auto b = bson(doc);
      auto opts = bson(opts_without(args, {"document"}));
      bool ok = mongoc_collection_insert_one(c, b.get(), opts.get(), &reply, &e);
      finish(ok);
      // Returned even if the insert failed; err is then set as well, and run_test() looks at err
      // first.
      return Value(Document{{"insertedId", id}});
    }
    if (name == "insertMany") {
      // owned keeps the BSON documents alive while ptrs, the plain array libmongoc expects, points
      // at them, so both must last until the insert call returns.
      std::vector<core::BsonPtr> owned;
      std::vector<const bson_t*> ptrs;
      Document ids;
      size_t i = 0;
      for (const auto& v : args.at("documents").as_array()) {
        Document doc = v.as_document();
        if (!doc.contains("_id")) {
          Document d2;
          d2.append("_id", Value(core::ObjectId::generate()));
          for (auto& [k, x] : doc) d2.append(k, x);
          doc = std::move(d2);
        }
        // insertedIds is keyed by position in the request: two documents give the keys "0" and
        // "1".
        ids.append(std::to_string(i++), doc.at("_id"));
        owned.push_back(bson(doc));
        ptrs.push_back(owned.back().get());
      }
      auto opts = bson(opts_without(args, {"documents"}));
      bool ok = mongoc_collection_insert_many(c, ptrs.data(), ptrs.size(), opts.get(), &reply, &e);
      Document r = finish(ok);
      if (err) {
        uint32_t code = err->code;
        // The plain reply replaces the one that error_of() built, so the server's code has to be
        // added again where the reply lacks it.
        err->reply = r;
        if (!err->client && !err->reply.contains("code")) err->reply.append("code", static_cast<int32_t>(code));
      }
      return Value(Document{{"insertedIds", ids}});
    }
    if (name == "updateOne" || name == "updateMany" || name == "replaceOne") {
      if (args.contains("sort")) skip("libmongoc 1.23 cannot express: update sort");
      auto f = filter_of();
      const Value& u = args.get("update") ? args.at("update") : args.at("replacement");
      // An array is an update pipeline and is passed as a document with index keys; otherwise it
      // is an ordinary update or replacement document.
      auto ub = bson(u.is_array() ? array_doc(u.as_array()) : u.as_document());
      auto opts = bson(opts_without(args, {"filter", "update", "replacement"}));
      bool ok = name == "updateOne"    ? mongoc_collection_update_one(c, f.get(), ub.get(), opts.get(), &reply, &e)
                : name == "updateMany" ? mongoc_collection_update_many(c, f.get(), ub.get(), opts.get(), &reply, &e)
                                       : mongoc_collection_replace_one(c, f.get(), ub.get(), opts.get(), &reply, &e);
      Document r = finish(ok);
      return update_result(r);
    }
    if (name == "deleteOne" || name == "deleteMany") {
      auto f = filter_of();
      auto opts = bson(opts_without(args, {"filter"}));
      bool ok = name == "deleteOne" ? mongoc_collection_delete_one(c, f.get(), opts.get(), &reply, &e)
                                    : mongoc_collection_delete_many(c, f.get(), opts.get(), &reply, &e);
      Document r = finish(ok);
      return Value(Document{{"deletedCount", r.get("deletedCount") ? *r.get("deletedCount") : Value(int32_t{0})}});
    }
    if (name == "find" || name == "findOne") {
      auto f = filter_of();
      Document o = opts_without(args, {"filter"});
      if (name == "findOne") {
        // A limit of 1 with singleBatch makes the server close the cursor with its first reply, so
        // findOne leaves no cursor open. set() comes after the arguments are copied, so these two
        // values win.
        o.set("limit", int64_t{1});
        o.set("singleBatch", true);
      }
      auto opts = bson(o);
      OpError oe;
      auto docs = drain(mongoc_collection_find_with_opts(c, f.get(), opts.get(), nullptr), &oe);
      bson_destroy(&reply);
      if (oe.domain) {
        err = oe;
        return std::nullopt;
      }
      // Finding nothing still counts as a result, a default Value, and is not the same as
      // returning no result at all.
      if (name == "findOne") return docs.empty() ? Value() : Value(docs[0]);
      return docs_value(std::move(docs));
    }
    if (name == "aggregate") {
      auto pipeline = bson(array_doc(args.at("pipeline").as_array()));
      auto opts = bson(opts_without(args, {"pipeline"}));
      OpError oe;
      auto docs = drain(mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, pipeline.get(), opts.get(), nullptr), &oe);
      bson_destroy(&reply);
      if (oe.domain) {
        err = oe;
        return std::nullopt;
      }
      return docs_value(std::move(docs));
    }
    if (name == "countDocuments") {
      auto f = filter_of();
      auto opts = bson(opts_without(args, {"filter"}));
      int64_t n = mongoc_collection_count_documents(c, f.get(), opts.get(), nullptr, &reply, &e);
      // The count functions return -1 on error, so a negative number is what marks failure here
      // and in the two operations that follow.
      finish(n >= 0);
      return Value(n);
    }
    if (name == "estimatedDocumentCount") {
      // There is no filter to take out, so the arguments are the options just as they are.
      auto opts = bson(args);
      int64_t n = mongoc_collection_estimated_document_count(c, opts.get(), nullptr, &reply, &e);
      finish(n >= 0);
      return Value(n);
    }
    if (name == "count") {
      auto f = filter_of();
      // The helper takes skip and limit as parameters of their own, so they are left out of the
      // options below. 0 means no skip and no limit.
      int64_t skip_n = args.get("skip") ? args.at("skip").integer() : 0;
      int64_t limit = args.get("limit") ? args.at("limit").integer() : 0;
      auto opts = bson(opts_without(args, {"filter", "skip", "limit"}));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      int64_t n =
          mongoc_collection_count_with_opts(c, MONGOC_QUERY_NONE, f.get(), skip_n, limit, opts.get(), nullptr, &e);
#pragma GCC diagnostic pop
      finish(n >= 0);
      return Value(n);
    }
    if (name == "distinct") {
      // The command is assembled by hand, with fieldName becoming key and filter becoming query.
      // "distinct" has to stay the first field, because the server takes the first field as the
      // command's name.
      Document cmd{{"distinct", colls.at(object)->name}, {"key", args.at("fieldName")}};
      if (const Value* f = args.get("filter")) cmd.append("query", *f);
      for (const auto& [k, v] : opts_without(args, {"fieldName", "filter"})) cmd.append(k, v);
      auto b = bson(cmd);
      bool ok = mongoc_collection_read_command_with_opts(c, b.get(), nullptr, nullptr, &reply, &e);
      Document r = finish(ok);
      if (!ok) return std::nullopt;
      // A reply without values gives an empty array, so the expectation is matched against an
      // array in any case.
      return r.get("values") ? *r.get("values") : Value(Array{});
    }
    if (name == "findOneAndDelete" || name == "findOneAndUpdate" || name == "findOneAndReplace") {
      auto f = filter_of();
      mongoc_find_and_modify_opts_t* fm = mongoc_find_and_modify_opts_new();
      // Flags are collected over all arguments and set once after the loop, as setting them
      // replaces the earlier value.
      int flags = 0;
      if (name == "findOneAndDelete") flags |= MONGOC_FIND_AND_MODIFY_REMOVE;
      Document extra;
      // Declared outside the loop so that they outlive the find-and-modify call that uses them.
      core::BsonPtr sort, fields, upd;
      for (const auto& [k, v] : args) {
        if (k == "filter") continue;
        if (k == "sort") {
          sort = bson(v.as_document());
          mongoc_find_and_modify_opts_set_sort(fm, sort.get());
        } else if (k == "projection") {
          fields = bson(v.as_document());
          mongoc_find_and_modify_opts_set_fields(fm, fields.get());
        } else if (k == "update" || k == "replacement") {
          upd = bson(v.is_array() ? array_doc(v.as_array()) : v.as_document());
          mongoc_find_and_modify_opts_set_update(fm, upd.get());
        } else if (k == "upsert") {
          if (v.as_bool()) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
        } else if (k == "returnDocument") {
          // Only "After" needs a flag; without it the server returns the document as it was before
          // the change.
          if (v.as_string() == "After") flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
        } else if (k == "bypassDocumentValidation") {
          mongoc_find_and_modify_opts_set_bypass_document_validation(fm, v.as_bool());
        } else {
          // Arguments without a setter here are added to the command unchanged, so the server
          // judges them.
          extra.append(k, v);
        }
      }
      mongoc_find_and_modify_opts_set_flags(fm, static_cast<mongoc_find_and_modify_flags_t>(flags));
      auto eb = bson(extra);
      mongoc_find_and_modify_opts_append(fm, eb.get());
      bool ok = mongoc_collection_find_and_modify_with_opts(c, f.get(), fm, &reply, &e);
      mongoc_find_and_modify_opts_destroy(fm);
      Document r = finish(ok);
      if (!ok) return std::nullopt;
      return r.get("value") ? *r.get("value") : Value();
    }
    if (name == "createIndex") {
      const Document& keys = args.at("keys").as_document();
      std::string iname;
      if (const Value* n = args.get("name")) {
        iname = n->as_string();
      } else {
        // Builds the customary default name from fields and directions: {a: 1, b: -1} first gives
        // "a_1" and then "a_1_b_-1". The server wants a name for every index, and it is also this
        // operation's result.
        for (const auto& [k, v] : keys) iname += (iname.empty() ? "" : "_") + k + "_" + std::to_string(v.integer());
      }
      Document ix{{"key", keys}, {"name", iname}};
      // The remaining arguments, such as unique, are options of the index and therefore go into
      // its specification, not into the command around it.
      for (const auto& [k, v] : opts_without(args, {"keys", "name"})) ix.append(k, v);
      auto cmd = bson(Document{{"createIndexes", colls.at(object)->name}, {"indexes", Array{Value(ix)}}});
      bool ok = mongoc_collection_write_command_with_opts(c, cmd.get(), nullptr, &reply, &e);
      finish(ok);
      return Value(iname);
    }
    if (name == "bulkWrite") return bulk_write(c, args, err);
    if (name == "clientBulkWrite") skip("client bulkWrite");
    skip("operation " + name);
  }

  std::optional<Value> bulk_write(mongoc_collection_t* c, const Document& args, std::optional<OpError>& err) {
    // bypassDocumentValidation has a setter of its own on the bulk operation, so it is kept out of
    // the options; others, such as ordered, stay in.
    Document o = opts_without(args, {"requests", "bypassDocumentValidation"});
    auto ob = bson(o);
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, ob.get());
    if (const Value* b = args.get("bypassDocumentValidation"))
      mongoc_bulk_operation_set_bypass_document_validation(bulk, b->as_bool());
    bson_error_t e{};
    Document inserted;
    size_t index = 0;
    bool built = true;
    for (const auto& rq : args.at("requests").as_array()) {
      // Like an entity, a request is a document with one field, named after the kind of write.
      const auto& [kind, spec_v] = rq.as_document().fields()[0];
      const Document& desc = spec_v.as_document();
      check_args(desc);
      if (desc.contains("sort")) {
        // skip() throws and nothing else would release the bulk operation, so it is destroyed
        // first. The branch for unknown kinds does the same.
        mongoc_bulk_operation_destroy(bulk);
        skip("libmongoc 1.23 cannot express: bulk sort");
      }
      Document empty;
      auto f = bson(desc.get("filter") ? desc.at("filter").as_document() : empty);
      bool ok = true;
      if (kind == "insertOne") {
        Document doc = desc.at("document").as_document();
        if (!doc.contains("_id")) {
          Document d2;
          d2.append("_id", Value(core::ObjectId::generate()));
          for (auto& [k, x] : doc) d2.append(k, x);
          doc = std::move(d2);
        }
        // Keyed by the request's place among all requests, not among the inserts: an insertOne
        // after one updateOne is recorded under "1".
        inserted.append(std::to_string(index), doc.at("_id"));
        // libmongoc copies the document into the bulk operation, so the temporary needs to live
        // only until the call returns.
        ok = mongoc_bulk_operation_insert_with_opts(bulk, bson(doc).get(), nullptr, &e);
      } else if (kind == "updateOne" || kind == "updateMany" || kind == "replaceOne") {
        const Value& u = desc.get("update") ? desc.at("update") : desc.at("replacement");
        auto ub = bson(u.is_array() ? array_doc(u.as_array()) : u.as_document());
        auto so = bson(opts_without(desc, {"filter", "update", "replacement"}));
        ok = kind == "updateOne" ? mongoc_bulk_operation_update_one_with_opts(bulk, f.get(), ub.get(), so.get(), &e)
             : kind == "updateMany"
                 ? mongoc_bulk_operation_update_many_with_opts(bulk, f.get(), ub.get(), so.get(), &e)
                 : mongoc_bulk_operation_replace_one_with_opts(bulk, f.get(), ub.get(), so.get(), &e);
      } else if (kind == "deleteOne" || kind == "deleteMany") {
        auto so = bson(opts_without(desc, {"filter"}));
        ok = kind == "deleteOne" ? mongoc_bulk_operation_remove_one_with_opts(bulk, f.get(), so.get(), &e)
                                 : mongoc_bulk_operation_remove_many_with_opts(bulk, f.get(), so.get(), &e);
      } else {
        mongoc_bulk_operation_destroy(bulk);
        skip("bulkWrite " + kind);
      }
      // A request that libmongoc rejects while the bulk is being built ends the loop with its
      // error in e. The bulk is then not executed at all, so the requests before it do not reach
      // the server either.
      if (!ok) {
        built = false;
        break;
      }
      ++index;
    }
    bson_t reply;
    bson_init(&reply);
    // execute returns 0 on failure and a server id otherwise. If building failed it is not called,
    // and reply stays the empty document set up above.
    bool ok = built && mongoc_bulk_operation_execute(bulk, &reply, &e) != 0;
    mongoc_bulk_operation_destroy(bulk);
    // Read on failure too: a bulk that stopped halfway reports what it had done by then, and a
    // test may check those counts next to the error.
    Document r = reply.len > 5 ? from(&reply) : Document{};
    if (!ok) {
      err = error_of(e, &reply);
      err->reply = r;
      if (!err->client && !err->reply.contains("code")) err->reply.append("code", static_cast<int32_t>(e.code));
    }
    bson_destroy(&reply);
    Document out;
    // Renames libmongoc's counters to the result names of the test format, with 0 for a counter
    // that the reply lacks.
    auto n = [&](const char* k) { return r.get(k) ? *r.get(k) : Value(int32_t{0}); };
    out.append("deletedCount", n("nRemoved"));
    out.append("insertedCount", n("nInserted"));
    out.append("insertedIds", inserted);
    out.append("matchedCount", n("nMatched"));
    out.append("modifiedCount", n("nModified"));
    out.append("upsertedCount", n("nUpserted"));
    Document up;
    // Turns the list of upserts into a map by request index: [{index: 2, _id: 7}] becomes {"2":
    // 7}. Without upserts the map is empty but still present.
    if (const Value* u = r.get("upserted"))
      for (const auto& x : u->as_array())
        up.append(std::to_string(x.as_document().at("index").integer()), x.as_document().at("_id"));
    out.append("upsertedIds", up);
    return Value(std::move(out));
  }

  void check_error(const Document& exp, const std::optional<OpError>& err, const std::optional<Value>& result) {
    // After this check err is set, so the loop below can use it freely; isError asks for nothing
    // more and is passed over.
    if (!err) failed("expected an error, the operation succeeded");
    for (const auto& [k, v] : exp) {
      if (k == "isError") continue;
      if (k == "isClientError") {
        if (v.as_bool() != err->client)
          failed("isClientError " + std::string(v.as_bool() ? "true" : "false") + ": " + err->message);
      } else if (k == "isTimeoutError") {
        skip("timeouts");
      } else if (k == "errorContains") {
        std::string have = err->message, want = v.as_string();
        // Both texts are lowered, so the search ignores case, while the failure message quotes
        // them as they were.
        std::transform(have.begin(), have.end(), have.begin(), ::tolower);
        std::transform(want.begin(), want.end(), want.begin(), ::tolower);
        if (have.find(want) == std::string::npos) failed("error '" + err->message + "' lacks '" + v.as_string() + "'");
      } else if (k == "errorCode") {
        if (err->code != static_cast<uint32_t>(v.integer()))
          failed("error code " + std::to_string(err->code) + ", expected " + std::to_string(v.integer()) + ": " +
                 err->message);
      } else if (k == "errorCodeName") {
        // A command error has codeName at the top of the reply, a write error inside the entries
        // of writeErrors. The top level is tried first, then the first entry.
        const Value* cn = err->reply.get("codeName");
        if (!cn) {
          if (const Value* we = err->reply.get("writeErrors"); we && we->is_array() && !we->as_array().empty())
            cn = we->as_array()[0].as_document().get("codeName");
        }
        if (!cn || !cn->is_string() || cn->as_string() != v.as_string()) failed("codeName is not " + v.as_string());
      } else if (k == "errorLabelsContain" || k == "errorLabelsOmit") {
        // A reply without errorLabels leaves the set empty: errorLabelsOmit then holds, and
        // errorLabelsContain fails for each label it asks for.
        std::set<std::string> labels;
        if (const Value* l = err->reply.get("errorLabels"))
          for (const auto& x : l->as_array()) labels.insert(x.as_string());
        for (const auto& x : v.as_array()) {
          bool has = labels.count(x.as_string()) > 0;
          if (k == "errorLabelsContain" && !has) failed("missing error label " + x.as_string());
          if (k == "errorLabelsOmit" && has) failed("unexpected error label " + x.as_string());
        }
      } else if (k == "errorResponse") {
        match(v, Value(err->reply), true, "errorResponse");
      } else if (k == "expectResult") {
        // Works for operations that return a result together with an error, such as bulkWrite with
        // its partial counts. For those that return nothing on error, only an expectation that
        // allows a missing value passes.
        match(v, result, true, "expectResult");
      } else if (k == "writeErrors" || k == "writeConcernErrors") {
        skip("expectError." + k);
      } else {
        skip("expectError." + k);
      }
    }
  }

  void run_test(const Document& file, const Document& test) {
    // Clearing at the start covers a previous test that was left by an exception, since nothing
    // here runs after a throw.
    reset();
    if (test.get("skipReason")) skip("skipReason");
    if (const Value* r = test.get("runOnRequirements")) check_requirements(r->as_array());
    create_entities(file.at("createEntities").as_array());
    if (const Value* d = file.get("initialData")) initial_data(d->as_array());
    // Stays true only if every operation expects isClientError true. With no outcome to check
    // either, such a test examines the driver and not the docstore, so it is skipped before its
    // operations run.
    bool only_client_errors = true;
    for (const auto& ov : test.at("operations").as_array()) {
      const Document& op = ov.as_document();
      const Value* ee = op.get("expectError");
      if (!ee || !ee->as_document().get("isClientError") || !ee->as_document().at("isClientError").as_bool())
        only_client_errors = false;
    }
    if (only_client_errors && !test.at("operations").as_array().empty() && !test.get("outcome"))
      skip("client-side errors only");
    for (const auto& ov : test.at("operations").as_array()) {
      const Document& op = ov.as_document();
      std::optional<OpError> err;
      std::optional<Value> result = run_op(op, err);
      if (const Value* ee = op.get("expectError")) {
        check_error(ee->as_document(), err, result);
        // With expectError the error check is the whole verdict: an expectResult beside it on the
        // operation is not read, only one inside expectError.
        continue;
      }
      if (err) failed(op.at("name").as_string() + " failed: " + err->message);
      if (const Value* er = op.get("expectResult")) match(*er, result, true, op.at("name").as_string());
    }
    // Must come before the outcome is read, since a fail point still active on the server could
    // make the find in read_all() fail.
    disable_fail_points();
    if (const Value* out = test.get("outcome")) {
      for (const auto& cv : out->as_array()) {
        const Document& c = cv.as_document();
        auto docs = read_all(c.at("databaseName").as_string(), c.at("collectionName").as_string());
        // root is false here, so the stored documents must match exactly and an extra field is a
        // failure, unlike in operation results.
        match(c.at("documents"), docs_value(std::move(docs)), false, "outcome");
      }
    }
  }

  // Compares up to three parts as numbers and returns -1, 0 or 1. A missing part counts as 0, so
  // "6.0" equals "6.0.0"; and "1.5" is below "1.21" because 5 is less than 21, where comparing
  // text would say the opposite.
  static int version_cmp(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    for (int i = 0; i < 3; ++i) {
      int p = 0, q = 0;
      char dot;
      if (x >> p) x >> dot;
      if (y >> q) y >> dot;
      if (p != q) return p < q ? -1 : 1;
    }
    return 0;
  }

  // Any one requirement set holding is enough.
  static void check_requirements(const Array& reqs) {
    if (reqs.empty()) return;
    for (const auto& rv : reqs) {
      const Document& r = rv.as_document();
      // All keys of one set must hold together. A key that is not known makes the set fail, so a
      // test with a requirement that cannot be judged is skipped and not run.
      bool ok = true;
      for (const auto& [k, v] : r) {
        // The docstore is taken as server version 6.0.0: a minimum of "6.0" holds with a
        // comparison of 0, a minimum of "7.0" gives -1 and fails.
        if (k == "minServerVersion") ok &= version_cmp("6.0.0", v.as_string()) >= 0;
        else if (k == "maxServerVersion") ok &= version_cmp("6.0.0", v.as_string()) <= 0;
        else if (k == "topologies") {
          // The list names the topologies a test may run on; it holds as soon as "single" is one
          // of them.
          bool single = false;
          for (const auto& t : v.as_array()) single |= t.as_string() == "single";
          ok &= single;
        } else if (k == "serverless") ok &= v.as_string() != "require";
        else if (k == "auth") ok &= v.as_bool();
        else if (k == "csfle") ok &= !v.as_bool();
        else if (k == "serverParameters") ok = false;
        else ok = false;
      }
      if (ok) return;
    }
    skip("runOnRequirements");
  }
};

// A file that cannot be opened gives an empty string and no exception, so it is up to the parser
// to deal with it.
std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder of unified test files> [known-failures file]\n", argv[0]);
    return 2;
  }
  constexpr int kNoFolder = 77;
  fs::path folder = argv[1];
  std::error_code ec;
  // The overload with ec does not throw; a path that is missing or not a directory simply gives
  // false.
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "%s: needs the folder %s (not there)\n", argv[0], folder.c_str());
    return kNoFolder;
  }
  std::vector<fs::path> files;
  // Errors arrive in ec instead of as exceptions. A failure to open the folder or to step on ends
  // the loop and is reported below, so a partly read folder does not pass for a complete run.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  if (ec) {
    std::fprintf(stderr, "%s: cannot list %s: %s\n", argv[0], folder.c_str(), ec.message().c_str());
    return 2;
  }
  // Directories are listed in no particular order; sorting makes the report come out the same on
  // each run.
  std::sort(files.begin(), files.end());
  std::set<std::string> known;
  fs::path known_file = argc > 2 ? fs::path(argv[2]) : fs::path(CONFORMANCE_KNOWN_FAILURES);
  {
    std::ifstream f(known_file);
    std::string line;
    // Each line must equal a test id exactly, that is the file name, a colon, a space and the
    // test's description. Blank lines and lines starting with # are ignored. If the file cannot be
    // opened the set stays empty and every failure counts as unexpected.
    while (std::getline(f, line))
      if (!line.empty() && line[0] != '#') known.insert(line);
  }
  // No counters file left in /dev/shm: off, and its name removed where the library made
  // it as it was loaded.
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  mongoc_init();
  shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
  // Turns off libmongoc's own log output, which would otherwise mix with the report when tests
  // provoke errors on purpose.
  mongoc_log_set_handler(nullptr, nullptr);
  // CONFORMANCE_URI points the runner at a server already running (debugging).
  std::unique_ptr<testing_support::DocstoreServer> server;
  // Declared after server, so it is destroyed before the server object is.
  Runner r;
  if (const char* u = std::getenv("CONFORMANCE_URI")) {
    r.base_uri = u;
  } else {
    server = std::make_unique<testing_support::DocstoreServer>(testing_support::DocstoreServer::Options{
        {{"conformance", "conformance-pw"}}, {"--storage=memory", "--enable-test-commands"}});
    r.base_uri = server->uri();
  }
  r.admin = mongoc_client_new(r.base_uri.c_str());
  mongoc_client_set_error_api(r.admin, MONGOC_ERROR_API_VERSION_2);
  int passed = 0, failed_n = 0, skipped = 0, unexpected = 0;
  std::map<std::string, int> skips;
  for (auto& f : files) {
    Document file;
    try {
      file = core::from_json(read_text(f));
    } catch (const std::exception& e) {
      // Without a parsed file there are no test ids to look up in the known list, so an unreadable
      // file counts as one failure and is always unexpected.
      std::printf("FAIL %s: cannot parse: %s\n", f.filename().c_str(), e.what());
      ++failed_n;
      ++unexpected;
      continue;
    }
    std::string sv = file.get("schemaVersion") ? file.at("schemaVersion").as_string() : "1.0";
    // A file that names no schema version counts as "1.0". For one above 1.21 the tests are still
    // walked through, so that each is counted as skipped.
    bool schema_ok = Runner::version_cmp(sv, "1.21") <= 0;
    for (const auto& tv : file.at("tests").as_array()) {
      const Document& test = tv.as_document();
      // This exact text is what a line of the known-failures file has to hold; a changed
      // description upstream makes its entry stop matching.
      std::string id = f.filename().string() + ": " + test.at("description").as_string();
      try {
        // Thrown inside the try block on purpose, as the file-wide checks then count once for each
        // test and not once for the file.
        if (!schema_ok) skip("schema");
        if (const Value* rr = file.get("runOnRequirements")) Runner::check_requirements(rr->as_array());
        r.run_test(file, test);
        ++passed;
      } catch (const Skip& s) {
        ++skipped;
        ++skips[s.category.substr(0,
                                  s.category.find(' ') == std::string::npos ? s.category.size() : s.category.size())];
      } catch (const Failure& x) {
        ++failed_n;
        // A known failure is still printed and counted as failed; only unexpected ones change the
        // exit code.
        bool is_known = known.count(id) > 0;
        if (!is_known) ++unexpected;
        std::printf("%s %s: %s\n", is_known ? "known" : "FAIL", id.c_str(), x.what.c_str());
      } catch (const std::exception& x) {
        // Arrives here for anything thrown besides the two types above, for instance when a test
        // file lacks a field that is read with at(). It counts as a failure and may be on the
        // known list too.
        ++failed_n;
        bool is_known = known.count(id) > 0;
        if (!is_known) ++unexpected;
        std::printf("%s %s: exception: %s\n", is_known ? "known" : "FAIL", id.c_str(), x.what());
      }
      // Runs after each test however it ended. A test that threw did not reach the call in
      // run_test(), and its fail point would otherwise disturb the tests that follow.
      r.disable_fail_points();
    }
  }
  // r itself lives until main returns, which is after mongoc_cleanup(), so its handles are
  // released here while the library is still usable.
  r.reset();
  mongoc_client_destroy(r.admin);
  for (auto& [k, n] : skips) std::printf("skipped %d: %s\n", n, k.c_str());
  std::printf("conformance: %d passed, %d failed, %d skipped\n", passed, failed_n, skipped);
  mongoc_cleanup();
  return unexpected ? 1 : 0;
}
