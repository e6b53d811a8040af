/*
 * Reads test cases from JSON files, builds a database for each and compares the result of one read
 * with what the case expects. Loading checks the shape of the files and yields cases; run_case
 * then sets the clock, drops the database, creates collections and views, reads and compares.
 * Pipelines, collection options and view builders are fetched by name from a Registry, which has
 * to be filled before cases run. Faults in a fixture are thrown as FixtureError: loading passes
 * them to the caller, while setup and read turn them into a failed Outcome.
 */
#include "docstore/tests/views/fixture_runner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace docstore_fixtures {

namespace fs = std::filesystem;
using core::Array;
using core::Document;
using core::Value;

// ---- Registry ---------------------------------------------------------------------------------

void Registry::add_pipeline(const std::string& name, PipelineFn fn) { pipelines_[name] = std::move(fn); }
// Registering a name a second time replaces the earlier function, as in the other two maps.
void Registry::add_collection_options(const std::string& name, OptionsFn fn) { options_[name] = std::move(fn); }
void Registry::add_builder(const std::string& name, BuilderFn fn) { builders_[name] = std::move(fn); }

namespace {
// Finds a registered function or throws an error that lists the known names, so that a misspelt
// name is easy to spot. The result refers into the map and lasts as long as its entry.
template <typename M>
const typename M::mapped_type& lookup(const M& m, const std::string& name, const char* what) {
  auto it = m.find(name);
  if (it == m.end()) {
    std::string known;
    for (const auto& [k, _] : m) known += (known.empty() ? "" : ", ") + k;
    throw FixtureError(std::string("no ") + what + " named \"" + name +
                       "\" is registered (known: " + (known.empty() ? "none" : known) + ")");
  }
  return it->second;
}
}  // namespace

// The registered function is called on each request, so the pipeline is built anew for each use.
core::Array Registry::pipeline(const std::string& name) const { return lookup(pipelines_, name, "pipeline")(); }
core::Document Registry::collection_options(const std::string& name) const {
  return lookup(options_, name, "collection options")();
}
// Hands back the function itself, since a builder needs the database and its arguments, which the
// caller has.
const Registry::BuilderFn& Registry::builder(const std::string& name) const {
  return lookup(builders_, name, "view builder");
}

// ---- Loading ----------------------------------------------------------------------------------

namespace {

// Fields that a file may give once for all its cases. A new one has to be added to the two sets
// below as well, or check_keys will refuse it.
const std::set<std::string> kShared{"database", "clock", "collections", "views"};
const std::set<std::string> kFileKeys{"description", "database", "clock", "collections", "views", "cases"};
const std::set<std::string> kCaseKeys{"name",        "description", "database", "clock",
                                      "collections", "views",       "read",     "expect"};

// Unknown fields are errors, so a misspelt "expect" or "views" cannot quietly weaken a case.
void check_keys(const Document& d, const std::set<std::string>& allowed, const std::string& where) {
  for (const auto& [k, _] : d)
    if (!allowed.count(k)) throw FixtureError(where + ": unknown field \"" + k + "\"");
}

}  // namespace

// Reads one file in either of two forms: a document with a "cases" array, or a single case on its
// own. Both end in the same check of "read" and "expect".
std::vector<Case> load_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FixtureError("cannot read " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  Document top;
  try {
    top = core::from_json(ss.str());
  } catch (const std::exception& e) {
    throw FixtureError(file.string() + ": not Extended JSON: " + e.what());
  }
  std::vector<Case> out;
  const Value* cases = top.get("cases");
  if (!cases) {  // the file is one case
    // A lone case is named after its file, without the extension; a "name" field is allowed here
    // but not used.
    check_keys(top, kCaseKeys, file.string());
    out.push_back({file.string(), file.stem().string(), top});
  } else {
    check_keys(top, kFileKeys, file.string());
    if (!cases->is_array()) throw FixtureError(file.string() + ": \"cases\" must be an array");
    size_t i = 0;
    for (const Value& cv : cases->as_array()) {
      // The index is raised here, so the default name further down has to use i - 1. The first
      // case is "case 0" in both places.
      std::string where = file.string() + " case " + std::to_string(i++);
      if (!cv.is_document()) throw FixtureError(where + ": a case must be a document");
      // A copy, because shared fields are added to it.
      Document desc = cv.as_document();
      check_keys(desc, kCaseKeys, where);
      // A field of the case replaces the file's field whole, with no merging: a case with its own
      // "collections" gets none of the shared ones.
      for (const auto& [k, v] : top)
        if (kShared.count(k) && !desc.contains(k)) desc.append(k, v);
      std::string name = desc.get("name") && desc.at("name").is_string() ? desc.at("name").as_string()
                                                                         : "case " + std::to_string(i - 1);
      out.push_back({file.string(), std::move(name), std::move(desc)});
    }
  }
  // run_case takes both documents without looking again, so a case that lacks either must not get
  // past this point.
  for (const Case& c : out) {
    if (!c.desc.get("read") || !c.desc.at("read").is_document())
      throw FixtureError(c.file + " \"" + c.name + "\": needs a \"read\" document");
    if (!c.desc.get("expect") || !c.desc.at("expect").is_document())
      throw FixtureError(c.file + " \"" + c.name + "\": needs an \"expect\" document");
  }
  return out;
}

std::vector<Case> load_folder(const fs::path& folder) {
  if (!fs::is_directory(folder)) throw FixtureError("no fixture folder " + folder.string());
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  // Directory order is unspecified; sorting gives the cases the same order on each run.
  std::sort(files.begin(), files.end());
  std::vector<Case> out;
  for (const fs::path& f : files) {
    auto cases = load_file(f);
    out.insert(out.end(), std::make_move_iterator(cases.begin()), std::make_move_iterator(cases.end()));
  }
  return out;
}

// ---- Comparison -------------------------------------------------------------------------------

namespace {

// Declared early because the two overloads call each other for nested values.
std::string text(const Document& d);

// Relaxed Extended JSON of one value, doubles in their shortest exact form (99.95, not
// 99.950000000000002842).
std::string text(const Value& v) {
  if (v.is_double() && std::isfinite(v.as_double())) {
    char buf[64];
    // to_chars writes 3.0 as "3", so ".0" is added to keep it distinct from an integer. Text with
    // a point or an exponent is left alone. Infinities and NaN take the JSON route at the end.
    auto r = std::to_chars(buf, buf + sizeof buf, v.as_double());
    std::string s(buf, r.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }
  if (v.is_document()) return text(v.as_document());
  if (v.is_array()) {
    std::string s = "[";
    // A length above 1 means that an element has been written, which decides between a comma and a
    // space: "[ 1, 2 ]", but "[]" when empty.
    for (const Value& e : v.as_array()) s += (s.size() > 1 ? ", " : " ") + text(e);
    return s + (s.size() > 1 ? " ]" : "]");
  }
  // The JSON writer takes documents, so the value is wrapped and the wrapping cut off again: { "v"
  // : 5 } loses eight characters in front and two behind, leaving 5. Should the writer's spacing
  // differ, the whole text is returned.
  std::string s = core::to_relaxed_json(Document{{"v", v}});
  const std::string head = "{ \"v\" : ";
  if (s.rfind(head, 0) == 0 && s.size() >= head.size() + 2) return s.substr(head.size(), s.size() - head.size() - 2);
  return s;
}
std::string text(const Document& d) {
  if (d.empty()) return "{ }";
  std::string s = "{";
  // The key goes through the same path as a text value, which gives it quotes and escapes.
  for (const auto& [k, v] : d) s += (s.size() > 1 ? ", " : " ") + text(Value(k)) + " : " + text(v);
  return s + " }";
}
// Puts the type in front, since an int32 5 and an int64 5 would otherwise look alike in a message
// about their difference.
std::string typed(const Value& v) { return std::string(v.type_name()) + " " + text(v); }

// Recognises {"$$anyNumber": 5} and returns the inner value, or null for anything else. The
// document must have exactly that one field, and the pointer is good as long as expected is.
const Value* any_number(const Value& expected) {
  if (!expected.is_document()) return nullptr;
  const Document& d = expected.as_document();
  if (d.size() != 1 || d.begin()->first != "$$anyNumber") return nullptr;
  return &d.begin()->second;
}

std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

}  // namespace

// Returns the first difference with its path, or nothing when the values match. Types, field order
// and array order all count.
std::optional<std::string> compare(const Value& expected, const Value& actual, const std::string& path) {
  const std::string at = path.empty() ? "(value)" : path;
  // This has to come before the type check, because the expected side is a document while the
  // actual one should be a number. An int64 5 and a double 5.0 both satisfy {"$$anyNumber": 5}.
  if (const Value* n = any_number(expected)) {
    if (!n->is_number()) return at + ": $$anyNumber needs a number, has " + typed(*n);
    if (actual.is_number() && actual.number() == n->number()) return std::nullopt;
    return at + ": expected a number equal to " + text(*n) + ", got " + typed(actual);
  }
  if (expected.type() != actual.type()) return at + ": expected " + typed(expected) + ", got " + typed(actual);
  if (expected.is_document()) {
    const Document& e = expected.as_document();
    const Document& a = actual.as_document();
    // Missing and differing fields are reported first, then unexpected ones, as these say more
    // than a difference in order.
    for (const auto& [k, ev] : e) {
      const Value* av = a.get(k);
      if (!av) return join(path, k) + ": missing (expected " + typed(ev) + ")";
      if (auto d = compare(ev, *av, join(path, k))) return d;
    }
    for (const auto& [k, av] : a)
      if (!e.contains(k)) return join(path, k) + ": unexpected field (" + typed(av) + ")";
    // Both sides now have the same names, so what is left to compare is their order.
    auto ei = e.begin();
    auto ai = a.begin();
    for (; ei != e.end(); ++ei, ++ai)
      if (ei->first != ai->first)
        return at + ": field order differs: expected \"" + ei->first + "\" where \"" + ai->first + "\" is";
    return std::nullopt;
  }
  if (expected.is_array()) {
    const Array& e = expected.as_array();
    const Array& a = actual.as_array();
    // The common part is compared before the lengths: for [1, 2, 3] against [1, 4] the message
    // points at element 1 and not at the size.
    for (size_t i = 0; i < std::min(e.size(), a.size()); ++i)
      if (auto d = compare(e[i], a[i], path + "[" + std::to_string(i) + "]")) return d;
    if (e.size() != a.size())
      return at + ": expected " + std::to_string(e.size()) + " elements, got " + std::to_string(a.size());
    return std::nullopt;
  }
  if (expected == actual) return std::nullopt;
  return at + ": expected " + typed(expected) + ", got " + typed(actual);
}

namespace {

// The readable diff of two result lists; empty when they match.
std::string diff_documents(const Array& expected, const std::vector<Document>& actual, bool unordered) {
  std::ostringstream out;
  if (!unordered) {
    // Walking to the longer length lists the surplus on either side: with two expected and three
    // received, [2] is shown as unexpected.
    size_t n = std::max(expected.size(), actual.size());
    if (expected.size() != actual.size())
      out << "expected " << expected.size() << " documents, got " << actual.size() << "\n";
    for (size_t i = 0; i < n; ++i) {
      std::string idx = "[" + std::to_string(i) + "]";
      if (i >= actual.size()) {
        out << "  " << idx << " missing:    " << text(expected[i]) << "\n";
      } else if (i >= expected.size()) {
        out << "  " << idx << " unexpected: " << text(actual[i]) << "\n";
      } else if (auto d = compare(expected[i], Value(actual[i]), idx)) {
        out << "  " << idx << " expected: " << text(expected[i]) << "\n"
            << "  " << std::string(idx.size(), ' ') << " actual:   " << text(actual[i]) << "\n"
            << "  " << std::string(idx.size(), ' ') << " " << *d << "\n";
      }
    }
    return out.str();
  }
  // Each received document can match once, so repeats count: two equal expected documents against
  // a single received one leave one missing.
  std::vector<bool> used(actual.size(), false);
  std::vector<size_t> missing;
  for (size_t i = 0; i < expected.size(); ++i) {
    bool found = false;
    for (size_t j = 0; j < actual.size() && !found; ++j)
      if (!used[j] && !compare(expected[i], Value(actual[j]))) used[j] = found = true;
    if (!found) missing.push_back(i);
  }
  for (size_t i : missing) out << "  missing:    " << text(expected[i]) << "\n";
  for (size_t j = 0; j < actual.size(); ++j)
    if (!used[j]) out << "  unexpected: " << text(actual[j]) << "\n";
  std::string s = out.str();
  // Empty text means a match to the caller, so the heading is added when there is something to
  // report.
  if (!s.empty())
    s = "as a multiset, expected " + std::to_string(expected.size()) + " documents, got " +
        std::to_string(actual.size()) + ":\n" + s;
  return s;
}

// For required fields: absent and wrongly typed both throw. The reference points into d, which
// must outlive it.
const Document& doc_field(const Document& d, const char* key, const std::string& where) {
  const Value* v = d.get(key);
  if (!v || !v->is_document()) throw FixtureError(where + ": \"" + key + "\" must be a document");
  return v->as_document();
}
// For optional fields: absent gives null, while a value of another type is still an error in the
// fixture.
const Array* opt_array(const Document& d, const char* key, const std::string& where) {
  const Value* v = d.get(key);
  if (!v) return nullptr;
  if (!v->is_array()) throw FixtureError(where + ": \"" + key + "\" must be an array");
  return &v->as_array();
}
std::string str_field(const Document& d, const char* key, const std::string& where) {
  const Value* v = d.get(key);
  if (!v || !v->is_string()) throw FixtureError(where + ": \"" + key + "\" must be a text");
  return v->as_string();
}

// Takes either a document with "at" and perhaps "mode", or a bare value, which stands for a fixed
// clock. setClock is appended first because a command is known by its first field.
void set_clock(const core::mongo::Client& client, const Value& clock) {
  Document cmd;
  if (clock.is_document() && clock.as_document().contains("at")) {
    const Document& c = clock.as_document();
    cmd.append("setClock", c.at("at"));
    if (const Value* m = c.get("mode")) cmd.append("mode", *m);
  } else {
    cmd.append("setClock", clock);
    cmd.append("mode", "fixed");
  }
  client.database("admin").run_command(cmd);
}

void create_collections(const core::mongo::Database& db, const Registry& reg, const Array& colls) {
  for (const Value& cv : colls) {
    if (!cv.is_document()) throw FixtureError("collections: each entry must be a document");
    const Document& c = cv.as_document();
    std::string name = str_field(c, "name", "collections");
    Document options;
    // Options can be a registered name, which shares them with the code that owns them, or be
    // written out in the fixture. Without any, the document stays empty.
    if (const Value* o = c.get("options")) {
      if (o->is_string()) options = reg.collection_options(o->as_string());
      else if (o->is_document()) options = o->as_document();
      else throw FixtureError("collections \"" + name + "\": \"options\" must be a registered name or a document");
    }
    // The collection is created explicitly, so its options apply before any insert and it exists
    // even with no documents.
    db.create_collection(name, options);
    std::vector<Document> docs;
    if (const Array* a = opt_array(c, "documents", "collections \"" + name + "\""))
      for (const Value& d : *a) {
        if (!d.is_document()) throw FixtureError("collections \"" + name + "\": documents must be documents");
        docs.push_back(d.as_document());
      }
    if (!docs.empty()) db.collection(name).insert_many(docs);
  }
}

// Views are created in the order listed, so one that builds on another comes after it.
void create_views(const core::mongo::Database& db, const Registry& reg, const Array& views) {
  for (const Value& vv : views) {
    if (!vv.is_document()) throw FixtureError("views: each entry must be a document");
    const Document& v = vv.as_document();
    // A builder does the whole job: "name", "viewOn" and "pipeline" in the same entry are not
    // read. It gets an empty document when "args" is left out.
    if (const Value* b = v.get("builder")) {
      if (!b->is_string()) throw FixtureError("views: \"builder\" must be a registered name");
      Document args;
      if (const Value* a = v.get("args")) {
        if (!a->is_document()) throw FixtureError("views: \"args\" must be a document");
        args = a->as_document();
      }
      reg.builder(b->as_string())(db, args);
      continue;
    }
    std::string name = str_field(v, "name", "views");
    const Value* p = v.get("pipeline");
    // Pipelines come from the code that owns them, never from the fixture.
    if (!p || !p->is_string())
      throw FixtureError("view \"" + name + "\": \"pipeline\" must name a registered pipeline");
    db.create_view(name, str_field(v, "viewOn", "view \"" + name + "\""), reg.pipeline(p->as_string()));
  }
}

// A count or distinct read sets its optional member, and that is how the comparison later tells
// which kind it was. Find and aggregate use documents, where an empty list is a valid result.
struct ReadResult {
  std::vector<Document> documents;
  std::optional<int64_t> count;
  std::optional<Array> values;
};

// Performs the one read of a case. If several kinds are named, the first of aggregate, find, count
// and distinct wins. The filter is checked for each kind, but aggregate does not use it.
ReadResult run_read(const core::mongo::Database& db, const Registry& reg, const Document& read) {
  ReadResult r;
  Document filter;
  if (read.get("filter")) filter = doc_field(read, "filter", "read");
  if (const Value* a = read.get("aggregate")) {
    if (!a->is_string()) throw FixtureError("read: \"aggregate\" must name a view or collection");
    // The registered pipeline runs first and the fixture's own stages are added behind it, for
    // instance to sort or narrow what it returns. Either part may be absent.
    Array pipeline;
    if (read.get("pipelineFrom")) pipeline = reg.pipeline(str_field(read, "pipelineFrom", "read"));
    if (const Array* suffix = opt_array(read, "pipeline", "read"))
      pipeline.insert(pipeline.end(), suffix->begin(), suffix->end());
    r.documents = db.collection(a->as_string()).aggregate(pipeline);
  } else if (const Value* f = read.get("find")) {
    if (!f->is_string()) throw FixtureError("read: \"find\" must name a view or collection");
    core::mongo::FindOptions o;
    if (read.get("sort")) o.sort = doc_field(read, "sort", "read");
    if (read.get("projection")) o.projection = doc_field(read, "projection", "read");
    if (const Value* s = read.get("skip")) o.skip = s->integer();
    if (const Value* l = read.get("limit")) o.limit = l->integer();
    r.documents = db.collection(f->as_string()).find(filter, o);
  } else if (const Value* c = read.get("count")) {
    if (!c->is_string()) throw FixtureError("read: \"count\" must name a view or collection");
    r.count = db.collection(c->as_string()).count_documents(filter);
  } else if (const Value* d = read.get("distinct")) {
    if (!d->is_string()) throw FixtureError("read: \"distinct\" must name a view or collection");
    r.values = db.collection(d->as_string()).distinct(str_field(read, "key", "read"), filter);
  } else {
    throw FixtureError("read: needs one of aggregate, find, count, distinct");
  }
  return r;
}

// Describes what a read gave when an error was expected instead.
std::string describe(const ReadResult& r) {
  if (r.count) return "count " + std::to_string(*r.count);
  if (r.values) return "values " + text(Value(*r.values));
  std::string s = std::to_string(r.documents.size()) + " documents";
  for (const Document& d : r.documents) s += "\n  " + text(d);
  return s;
}

// The first flag is passed and the second skipped, so this result is neither.
Outcome fail(std::string msg) { return Outcome{false, false, std::move(msg)}; }

}  // namespace

// Runs one case from start to end and says whether it passed, failed or was skipped. Setup and
// read have separate try blocks, so the message tells which of them went wrong.
Outcome run_case(const core::mongo::Client& client, const Registry& registry, const Case& c) {
  const Document& desc = c.desc;
  const Document& expect = desc.at("expect").as_document();
  std::string db_name = desc.get("database") ? str_field(desc, "database", "case") : "fixtures";
  core::mongo::Database db = client.database(db_name);

  // Kept up to date before each step, as the handlers below name the step in their messages and
  // one of them decides by it.
  std::string stage = "clock";
  try {
    if (const Value* clock = desc.get("clock")) {
      try {
        set_clock(client, *clock);
      } catch (const core::mongo::OperationFailure& e) {
        // A server that does not know the command cannot run a case that depends on the time, so
        // the case is skipped. Other errors go on to the outer handler.
        if (e.code() == 59) return Outcome{false, true, "the server has no test clock (setClock)"};
        throw;
      }
    } else {
      try {
        // Cases share a server, so a case without a clock sends null to keep the time set by an
        // earlier one from carrying over.
        client.database("admin").run_command(Document{{"setClock", nullptr}});
      } catch (const core::mongo::OperationFailure&) {
        // A server without the test commands runs on its own clock anyway.
      }
    }
    stage = "dropping the database";
    // Dropping first removes what an earlier run left, so creating the collections starts from
    // nothing.
    db.drop();
    stage = "collections";
    if (const Array* colls = opt_array(desc, "collections", "case")) create_collections(db, registry, *colls);
    stage = "views";
    if (const Array* views = opt_array(desc, "views", "case")) create_views(db, registry, *views);
  } catch (const FixtureError& e) {
    return fail("bad fixture (" + stage + "): " + e.what());
  } catch (const core::mongo::Error& e) {
    // A view the server refuses can be the expectation.
    const Value* code = expect.get("error");
    // An expected error counts in setup at the views stage alone; the same code while creating
    // collections is still a failure.
    if (stage == "views" && code && code->is_number() && e.code() == code->integer()) return Outcome{true, false, ""};
    return fail("setting up (" + stage + ") failed with error " + std::to_string(e.code()) + ": " + e.what());
  } catch (const std::exception& e) {
    return fail("setting up (" + stage + ") failed: " + e.what());
  }

  ReadResult r;
  try {
    r = run_read(db, registry, desc.at("read").as_document());
  } catch (const FixtureError& e) {
    return fail(std::string("bad fixture (read): ") + e.what());
  } catch (const core::mongo::Error& e) {
    if (const Value* code = expect.get("error")) {
      // The code decides; the text of the server's message is not compared.
      if (code->is_number() && e.code() == code->integer()) return Outcome{true, false, ""};
      return fail("expected error " + text(*code) + ", got error " + std::to_string(e.code()) + ": " + e.what());
    }
    return fail("the read failed with error " + std::to_string(e.code()) + ": " + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("the read failed: ") + e.what());
  }

  // "error" is looked at first: a read that succeeds fails the case even if "documents" is given
  // too.
  if (const Value* code = expect.get("error")) return fail("expected error " + text(*code) + ", got " + describe(r));
  if (const Value* n = expect.get("count")) {
    // The expectation must suit the kind of read, and a mismatch is reported as a fault of the
    // fixture instead of as a wrong result.
    if (!r.count) return fail("bad fixture: \"count\" expected from a read that is not a count");
    if (n->is_number() && n->integer() == *r.count) return Outcome{true, false, ""};
    return fail("expected count " + text(*n) + ", got " + std::to_string(*r.count));
  }
  if (const Value* vals = expect.get("values")) {
    if (!r.values) return fail("bad fixture: \"values\" expected from a read that is not a distinct");
    // The list is compared as an array, so the order of the distinct values matters and a message
    // reads like "values[1]: expected ...".
    if (auto d = compare(*vals, Value(*r.values), "values")) return fail(*d);
    return Outcome{true, false, ""};
  }
  const Array* docs = opt_array(expect, "documents", "expect");
  if (!docs) return fail("bad fixture: \"expect\" needs documents, count, values or error");
  // The flags take effect when they are the boolean true; a 1 or a text counts as not set.
  bool unordered = expect.get("unordered") && expect.at("unordered").is_bool() && expect.at("unordered").as_bool();
  bool ignore_id = expect.get("ignoreId") && expect.at("ignoreId").is_bool() && expect.at("ignoreId").as_bool();
  // A copy, since the case is const and ignoreId removes fields from it.
  Array want = *docs;
  std::vector<Document> got = std::move(r.documents);
  // _id is removed from both sides, at the top level alone; an _id inside a nested document is
  // still compared.
  if (ignore_id) {
    for (Value& w : want)
      if (w.is_document()) w.as_document().erase("_id");
    for (Document& g : got) g.erase("_id");
  }
  std::string d = diff_documents(want, got, unordered);
  if (d.empty()) return Outcome{true, false, ""};
  return fail(d);
}

}  // namespace docstore_fixtures
