// Catalog: create, drop, dropDatabase, renameCollection, listCollections, listDatabases.
#include "docstore/command_context.h"

namespace docstore::cmds {

// ---- Catalog -------------------------------------------------------------------------------------

std::string cmd_create(Ctx& c) {
  // validationLevel, validationAction and idIndex are accepted here but not read further down, so
  // they have no effect.
  check_fields(c.cmd, "create",
               {"viewOn", "pipeline", "timeseries", "expireAfterSeconds", "collation", "capped", "validator",
                "validationLevel", "validationAction", "idIndex"});
  std::string name = coll_name(c.cmd, "create");
  WriteConcern wc = parse_write_concern(c.cmd);
  check_collation(c.cmd);
  // An explicit false asks for nothing special and passes, as an empty validator does below.
  if (opt_bool(c.cmd, "capped", false, "create")) fail(2, "capped collections are not supported");
  if (const Document* v = opt_doc(c.cmd, "validator", "create"); v && !v->empty())
    fail(2, "document validation is not supported");
  // The options stored with the collection are built up from checked values, not copied from the
  // raw command.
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
    // Parsing now reports a bad pipeline at creation instead of at the first read. The parsed form
    // also supplies the foreign names for the walk below.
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
      // Tested before the lookup, because the new view is not in the store yet. If view a reads b
      // and b is now created on a, the walk goes from a to b, meets the new name and fails.
      if (n == name) fail(236, "View cycle detected: " + c.db + "." + name);
      // The names the new view mentions itself count as depth 1, so a chain may reach depth 20 and
      // fails at 21.
      if (depth > 20) fail(165, "View depth too deep or view cycle detected; maximum depth is 20");
      CollPtr cp = c.st.store->get(c.db, n);
      // A plain collection or a missing name ends the chain, so a view may be defined over
      // something that does not exist yet.
      if (!cp || cp->kind != CollKind::kView) return;
      const Value* on = cp->options.get("viewOn");
      if (on && on->is_string()) walk(on->as_string(), depth + 1);
      if (const Value* vp = cp->options.get("pipeline"); vp && vp->is_array())
        for (const auto& f : query::Pipeline(vp->as_array()).foreign_names()) walk(f, depth + 1);
    };
    // The walk starts from the base namespace and then from each foreign name of the new pipeline,
    // since a cycle can close through either.
    walk(view_on->as_string(), 1);
    for (const auto& f : p.foreign_names()) walk(f, 1);
    options.append("viewOn", *view_on);
    // Stored even when the command had no pipeline, then as an empty array.
    options.append("pipeline", pl);
    kind = CollKind::kView;
  } else if (pipeline) {
    fail(9, "'pipeline' requires 'viewOn' to also be specified");
  }
  if (ts) {
    const Value* tf = ts->get("timeField");
    if (!tf || !tf->is_string() || tf->as_string().empty())
      fail(40414, "BSON field 'timeseries.timeField' is missing but a required field");
    // Rebuilt field by field, so the stored options have a fixed order whatever the order in the
    // command.
    Document tso;
    tso.append("timeField", *tf);
    if (const Value* mf = ts->get("metaField")) {
      if (!mf->is_string()) fail(14, "'timeseries.metaField' must be a string");
      tso.append("metaField", *mf);
    }
    std::string gran = "seconds";
    // The two bucket fields are accepted, but their values are not used: the stored span follows
    // from the granularity alone.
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
    // One hour for seconds, one day for minutes and 30 days for hours.
    tso.append("bucketMaxSpanSeconds", int32_t{gran == "seconds" ? 3600 : gran == "minutes" ? 86400 : 2592000});
    options.append("timeseries", std::move(tso));
    kind = CollKind::kTimeSeries;
  }
  if (const Value* e = c.cmd.get("expireAfterSeconds")) {
    if (!e->is_number()) fail(14, "'expireAfterSeconds' must be a number");
    // This has to come after the time-series block, which is what sets the kind.
    if (kind != CollKind::kTimeSeries) fail(72, "'expireAfterSeconds' is only supported on time-series collections");
    options.append("expireAfterSeconds", Value(static_cast<int64_t>(e->integer())));
  }
  uint64_t lsn = 0;
  if (!c.st.store->create(c.db, name, kind, options, &lsn)) {
    CollPtr cp = c.st.store->get(c.db, name);
    if (cp && cp->kind == kind && cp->options == options && kind == CollKind::kCollection && false) return ok_reply({});
    fail(48, "Collection " + c.db + "." + name + " already exists.");
  }
  // lsn was filled in by the store; together with the j of the write concern it tells
  // defer_durable what the reply depends on.
  defer_durable(c, lsn, wc.j);
  return ok_reply({});
}

// Nothing here checks that the collection existed, and nIndexesWas is a fixed 1, not a count of
// its indexes.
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

// The admin database is emptied collection by collection so that the users collection survives;
// other databases are dropped in one call.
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
      // Several drops give several log numbers, and the highest is the one to wait for: after 7
      // and 9, lsn is 9.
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
  // One test covers two errors: a null pointer means the field is missing (40414), anything else
  // that is not a string has the wrong type (14).
  if (!v || !v->is_string())
    fail(v ? 14 : 40414,
         "BSON field 'renameCollection." + field + "' is " + (v ? "the wrong type" : "missing but a required field"));
  const std::string& ns = v->as_string();
  size_t dot = ns.find('.');
  // "shop.items.old" splits into "shop" and "items.old", because only the first dot separates.
  // ".x", "shop." and "shop.$x" are refused, as is a name with a NUL byte.
  if (dot == std::string::npos || dot == 0 || dot + 1 == ns.size() || ns.find('\0') != std::string::npos ||
      ns[dot + 1] == '$')
    fail(73, "Invalid " + std::string(field == "to" ? "target" : "source") + " namespace: " + ns);
  return {ns.substr(0, dot), ns.substr(dot + 1)};
}

// The source is the value of the command's own first field. Both names carry their database, so
// c.db only has to be admin and does not say where the source lives.
std::string cmd_rename_collection(Ctx& c) {
  check_fields(c.cmd, "renameCollection", {"to", "dropTarget", "stayTemp"});
  if (c.db != "admin") fail(13, "renameCollection may only be run against the admin database.");
  WriteConcern wc = parse_write_concern(c.cmd);
  auto [db, name] = split_ns(&c.cmd.fields().front().second, "renameCollection");
  auto [to_db, to_name] = split_ns(c.cmd.get("to"), "to");
  bool drop_target = opt_bool(c.cmd, "dropTarget", false, "renameCollection");
  // Both ends are checked: the users collection may be neither moved away nor replaced by another
  // collection.
  refuse_users_collection(db, name, "rename");
  refuse_users_collection(to_db, to_name, "rename onto");
  uint64_t lsn = 0;
  // The store answers 0 or an error number. Every case but 0 ends in fail, so the code after the
  // switch runs only after a successful rename.
  switch (c.st.store->rename(db, name, to_db, to_name, drop_target, &lsn)) {
    case 0:
      break;
    case 26:
      fail(26, "Source collection " + db + "." + name + " does not exist");
    case 48:
      fail(48, "target namespace exists");
    case 166:
      fail(166, "Namespace " + db + "." + name + " or " + to_db + "." + to_name + " is a view");
    default:
      // The remaining errors share one number, and comparing the two names tells which text
      // applies.
      fail(20, db == to_db && name == to_name ? "Can't rename a collection to itself"
                                              : "Renaming a time-series collection is not allowed");
  }
  defer_durable(c, lsn, wc.j);
  return ok_reply({});
}

// Describes one collection as listCollections reports it. With name_only it stops after the name
// and type.
Document collection_info(const Collection& cl, bool name_only) {
  Document d;
  d.append("name", cl.name);
  const char* type = cl.kind == CollKind::kView         ? "view"
                     : cl.kind == CollKind::kTimeSeries ? "timeseries"
                                                        : "collection";
  d.append("type", type);
  if (name_only) return d;
  d.append("options", cl.options);
  Document info;
  info.append("readOnly", cl.kind == CollKind::kView);
  d.append("info", std::move(info));
  // Only plain collections report an _id index; views and time-series collections do not.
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
  check_fields(c.cmd, "listCollections",
               {"filter", "nameOnly", "authorizedCollections", "cursor", "includePendingDrops"});
  const Document* filter = opt_doc(c.cmd, "filter", "listCollections");
  bool name_only = opt_bool(c.cmd, "nameOnly", false, "listCollections");
  // The result is not used: the listing is the same for true and false.
  opt_bool(c.cmd, "authorizedCollections", false, "listCollections");
  // Has to run before the matcher is built, as the matcher is given the address of c.env.
  setup_env(c, nullptr);
  std::optional<query::Matcher> m;
  if (filter && !filter->empty()) m.emplace(*filter, &c.env);
  int64_t batch = 101;
  if (const Document* cur = opt_doc(c.cmd, "cursor", "listCollections"))
    batch = opt_int(*cur, "batchSize", 101, "listCollections.cursor");
  std::vector<DocPtr> docs;
  for (auto& cl : c.st.store->list(c.db)) {
    if (is_users_collection(c.db, cl->name)) continue;
    // The filter sees the full description even with nameOnly, so a condition on options still
    // works. The short form is made only for what passed.
    Document full = collection_info(*cl, false);
    if (m && !m->matches(full)) continue;
    docs.push_back(doc_from(name_only ? collection_info(*cl, true) : std::move(full)));
  }
  // A negative batch size is treated as 0.
  size_t end = batch_end(docs, 0, batch > 0 ? static_cast<size_t>(batch) : 0);
  std::string ns = c.db + ".$cmd.listCollections";
  // Cursor id 0 tells the client that there is nothing more to fetch.
  if (end >= docs.size()) return cursor_reply(0, ns, "firstBatch", docs, 0, end);
  auto cur = std::make_unique<Cursor>();
  // getMore compares this namespace and the user below with its caller, so both must be set before
  // the cursor is added.
  cur->ns = ns;
  cur->user = c.s.user;
  cur->last_used = Clock::now();
  // The tail is copied before docs is cut. Of 150 entries with end at 101, the cursor holds 49 and
  // the reply sends 101.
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
    // The size of a database is the sum of its collections' data bytes, worked out anew for each
    // call.
    for (auto& cl : c.st.store->list(name)) size += static_cast<int64_t>(cl->data_bytes());
    Document d;
    d.append("name", name);
    if (!name_only) {
      d.append("sizeOnDisk", size);
      d.append("empty", size == 0);
    }
    // Unlike in listCollections, the filter sees just the fields that will be sent: with nameOnly,
    // a condition on sizeOnDisk has no field to test.
    if (m && !m->matches(d)) continue;
    // Added after the filter, so totalSize covers the listed databases only.
    total += size;
    dbs.push_back(Value(std::move(d)));
  }
  Document r;
  r.append("databases", std::move(dbs));
  if (!name_only) r.append("totalSize", total);
  return ok_reply(std::move(r));
}

}  // namespace docstore::cmds
