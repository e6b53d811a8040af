// Indexes: createIndexes, listIndexes, dropIndexes.
#include "docstore/command_context.h"

namespace docstore::cmds {

// ---- Indexes -------------------------------------------------------------------------------------

std::string default_index_name(const Document& key) {
  // {a: 1, b: -1} gives "a_1_b_-1". A string value is used as it is, and any other type is written
  // as "x".
  std::string n;
  for (const auto& [k, v] : key) {
    if (!n.empty()) n += "_";
    n += k + "_" + (v.is_number() ? std::to_string(v.integer()) : v.is_string() ? v.as_string() : "x");
  }
  return n;
}

// The _id index is not part of a collection's indexes(), so listIndexes adds this description, and
// the index counts in the other commands add 1 for it.
Document id_index_spec() {
  Document d;
  d.append("v", int32_t{2});
  d.append("key", Document{{"_id", int32_t{1}}});
  d.append("name", "_id_");
  return d;
}

// Works in two steps: the specifications are checked and turned into IndexSpecs first, then
// compared with the existing indexes and built inside one write scope. A malformed third
// specification therefore fails before the collection is opened or created.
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
    check_stmt_fields(d, "createIndexes.indexes",
                      {"key", "name", "unique", "sparse", "partialFilterExpression", "v", "background", "collation",
                       "expireAfterSeconds", "hidden"});
    if (d.get("collation")) check_collation(d);
    const Document* key = opt_doc(d, "key", "createIndexes.indexes");
    if (!key || key->empty()) fail(67, "Index keys cannot be empty.");
    for (const auto& [k, kv] : *key)
      if (!kv.is_number() || (kv.number() != 1 && kv.number() != -1))
        fail(67, "Values in the index key pattern must be 1 or -1 in docstore; got " + show(kv) + " for " + k);
    // The specification is rebuilt from the known fields: v becomes 2 whatever was asked for,
    // while background and hidden are accepted but not carried over.
    Document index_doc;
    index_doc.append("v", int32_t{2});
    index_doc.append("key", *key);
    std::string name =
        d.get("name") && d.get("name")->is_string() ? d.get("name")->as_string() : default_index_name(*key);
    index_doc.append("name", name);
    bool unique = opt_bool(d, "unique", false, "createIndexes.indexes");
    bool sparse = opt_bool(d, "sparse", false, "createIndexes.indexes");
    // A false flag is left out, so {unique: false} is stored like a specification without the
    // field.
    if (unique) index_doc.append("unique", true);
    if (sparse) index_doc.append("sparse", true);
    if (const Document* pf = opt_doc(d, "partialFilterExpression", "createIndexes.indexes")) {
      setup_env(c, nullptr);
      // Built only so that a bad filter expression fails now, before the index is stored.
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
    // Has to be read before the write scope opens, since the scope creates a missing collection
    // and the answer would then be lost.
    created_coll = !c.st.store->get(c.db, coll);
    Store::WriteScope ws(*c.st.store, c.db, coll, true);
    Collection* cl = ws.coll();
    if (cl->kind == CollKind::kView) fail(166, "Namespace " + cl->ns() + " is a view, not a collection");
    if (cl->kind == CollKind::kTimeSeries) fail(72, "docstore keeps no indexes on time-series collections");
    // A working copy: the loop below compares with it and extends it, and the collection itself
    // changes only in set_indexes.
    std::vector<IndexSpec> cur = cl->indexes();
    before = static_cast<int32_t>(cur.size() + 1);
    for (auto& w : wanted) {
      // {_id: 1} under the name "_id_" asks for what already exists and is skipped, unless it says
      // unique. The same key under another name gives 85, and another key under that name gives
      // 86.
      if (w.name == "_id_" || (w.key == Document{{"_id", int32_t{1}}})) {
        if (w.key == Document{{"_id", int32_t{1}}} && w.name == "_id_" && !w.unique) continue;
        fail(w.name == "_id_" ? 86 : 85, "Index with name: " + w.name + " already exists with different options");
      }
      bool same = false;
      for (const auto& e : cur) {
        bool same_key = query::compare_values(Value(e.key), Value(w.key)) == 0 && e.key.size() == w.key.size();
        // The options agree when unique and sparse match and the partial filters are either both
        // absent or equal.
        bool same_opts = e.unique == w.unique && e.sparse == w.sparse &&
                         (e.partial.has_value() == w.partial.has_value()) && (!e.partial || *e.partial == *w.partial);
        // Under an existing name, only an identical key and identical options count as the same
        // index, which makes repeating the command harmless. Any difference is an error rather
        // than a rebuild.
        if (e.name == w.name) {
          if (!same_key)
            fail(86,
                 "An existing index has the same name as the requested index but different keys. Requested index: " +
                     w.name);
          if (!same_opts)
            fail(85,
                 "An existing index has the same name as the requested index but different options. Requested index: " +
                     w.name);
          same = true;
        } else if (same_key && same_opts == true && !w.partial) {
          fail(85, "Index already exists with a different name: " + e.name);
        } else if (same_key && !w.partial && !e.partial) {
          fail(85, "An equivalent index already exists with the same name but different options. Requested index: " +
                       w.name + ", existing index: " + e.name);
        }
      }
      if (!same) {
        // Added to the working copy at once, so later specifications of the same command are
        // compared with this one too.
        cur.push_back(w);
        all_exist = false;
      }
    }
    after = static_cast<int32_t>(cur.size() + 1);
    if (!all_exist) {
      std::string dup_name;
      Document dup_key;
      // False means that a unique index met duplicate values; the two outputs then name the index
      // and the key for the message, such as "index: a_1 dup key: { a: 5 }".
      if (!cl->set_indexes(cur, &dup_name, &dup_key)) {
        std::string msg = "Index build failed: E11000 duplicate key error collection: " + cl->ns() +
                          " index: " + dup_name + " dup key: { ";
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
    // The index list is logged only when it changed. The reply then waits on the higher of the two
    // log numbers, which covers the commit as well.
    if (!all_exist) lsn = std::max<uint64_t>(lsn, c.st.store->log_indexes(*cl));
  }
  // Stands after the inner block so that the write scope has ended by now.
  defer_durable(c, lsn, wc.j);
  Document d;
  d.append("numIndexesBefore", before);
  d.append("numIndexesAfter", after);
  if (all_exist) d.append("note", "all indexes already exist");
  d.append("createdCollectionAutomatically", created_coll);
  return ok_reply(std::move(d));
}

// Returns all indexes in a single batch with cursor id 0; the cursor option is accepted but not
// read.
std::string cmd_list_indexes(Ctx& c) {
  check_fields(c.cmd, "listIndexes", {"cursor"});
  std::string coll = coll_name(c.cmd, "listIndexes");
  CollPtr cp = c.st.store->get(c.db, coll);
  if (!cp) fail(26, "ns does not exist: " + c.db + "." + coll);
  if (cp->kind == CollKind::kView) fail(166, "Namespace " + cp->ns() + " is a view, not a collection");
  std::vector<DocPtr> docs;
  // A time-series collection has no _id index to report, so this entry is for plain collections.
  if (cp->kind == CollKind::kCollection) docs.push_back(doc_from(id_index_spec()));
  for (const auto& ix : cp->indexes()) docs.push_back(doc_from(ix.desc));
  return cursor_reply(0, c.db + "." + coll, "firstBatch", docs, 0, docs.size());
}

// Removes entries from a copy of the index list and installs the copy at the end. If a name in an
// array is unknown, the command fails before that point and the collection keeps all its indexes.
std::string cmd_drop_indexes(Ctx& c) {
  check_fields(c.cmd, "dropIndexes", {"index"});
  std::string coll = coll_name(c.cmd, "dropIndexes");
  WriteConcern wc = parse_write_concern(c.cmd);
  const Value* which = c.cmd.get("index");
  if (!which) fail(40414, "BSON field 'dropIndexes.index' is missing but a required field");
  uint64_t lsn = 0;
  int32_t was = 0;
  {
    // Opened with false, unlike in createIndexes: a missing collection gives a null pointer,
    // reported as 26, and is not created.
    Store::WriteScope ws(*c.st.store, c.db, coll, false);
    Collection* cl = ws.coll();
    if (!cl) fail(26, "ns not found " + c.db + "." + coll);
    if (cl->kind == CollKind::kView) fail(166, "Namespace " + cl->ns() + " is a view, not a collection");
    std::vector<IndexSpec> cur = cl->indexes();
    // Counted before anything is removed, with 1 added for the _id index.
    was = static_cast<int32_t>(cur.size() + 1);
    std::vector<IndexSpec> keep;
    auto drop_named = [&](const std::string& n) {
      if (n == "_id_") fail(72, "cannot drop _id index");
      auto it = std::find_if(cur.begin(), cur.end(), [&](const IndexSpec& x) { return x.name == n; });
      if (it == cur.end()) fail(27, "index not found with name [" + n + "]");
      // Erasing at once means that a name given twice in an array fails with 27 the second time.
      cur.erase(it);
    };
    if (which->is_string() && which->as_string() == "*") {
      // The _id index is not in this list, so "*" leaves it in place.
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
    // Taking indexes away cannot cause a duplicate key, so no outputs are passed for one.
    cl->set_indexes(cur, nullptr, nullptr);
    lsn = c.st.store->log_indexes(*cl);
  }
  defer_durable(c, lsn, wc.j);
  Document d;
  d.append("nIndexesWas", was);
  return ok_reply(std::move(d));
}

}  // namespace docstore::cmds
