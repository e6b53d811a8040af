// Writes: insert, update, findAndModify, delete.
#include "docstore/command_context.h"

namespace docstore::cmds {

// ---- Writes ---------------------------------------------------------------------------------------

Document write_error_doc(const WriteError& e) {
  Document d;
  d.append("index", static_cast<int32_t>(e.index));
  d.append("code", static_cast<int32_t>(e.code));
  // A duplicate key is described in one of two ways. check_unique supplies the pattern and values
  // of a secondary index. A clash on _id supplies only the id, and the pattern is made here: id 7
  // gives keyPattern {_id: 1} and keyValue {_id: 7}.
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
  // Inserts pass no self. An update passes the slot of the document it replaces, so that the
  // document's own old key is not taken for a conflict. unique_conflict fills kv with the clashing
  // key, and index is the statement's position for the reply.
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

// For findAndModify, which has one outcome and no writeErrors list. The error becomes the failure
// of the whole command, the index is dropped, and the key details travel in extra when both are
// present.
CommandError as_command_error(const WriteError& we) {
  CommandError e{we.code, we.msg, std::nullopt};
  if (we.key_pattern && we.key_value) e.extra = Document{{"keyPattern", *we.key_pattern}, {"keyValue", *we.key_value}};
  return e;
}

// A document of exactly kMaxBsonObjectSize bytes still passes.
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

// Call this after the write scope has committed, since it needs the lsn. Failed statements do not
// fail the command: they are listed in writeErrors, a field that is added only when there is at
// least one, and the caller still sends an ok reply.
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
  // The result is dropped, so the option changes nothing about how documents are inserted.
  opt_bool(c.cmd, "bypassDocumentValidation", false, "insert");
  opt_array(c.cmd, "documents", "insert");
  Array* docs = c.cmd.get("documents") ? &c.cmd.get("documents")->as_array() : nullptr;
  if (!docs) fail(40414, "BSON field 'insert.documents' is missing but a required field");
  if (docs->size() > static_cast<size_t>(wire::kMaxWriteBatchSize))
    fail(10334, "Write batch sizes must be between 1 and 100000. Got " + std::to_string(docs->size()) + " operations.");
  // Holds views, not copies, of each document's BSON, from a request sequence or else from the
  // body. They are what gets stored, and docs only runs beside them.
  std::vector<std::string_view> raw;
  bool placeholders = false;  // documents of a sequence: checked, not read (see run_request)
  for (const auto& seq : c.req.sequences)
    if (seq.identifier == "documents") {
      raw = seq.docs;
      placeholders = true;
    }
  if (raw.empty() && !docs->empty()) raw = raw_array_docs(c.req.body, "documents");
  // The loop pairs docs[i] with raw[i], so the two must have the same length.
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
    // The 17 bytes are a generated _id element: one type byte, four for the name with its
    // terminator and twelve for the ObjectId. Two documents of 100 bytes reserve 2 * 122 = 244.
    for (auto r : raw) logged += r.size() + 5 + 17;
    ws.reserve(logged);
    // Stays empty for an ordinary collection. Whether it is set picks the path in the loop: append
    // for time series, keyed insert otherwise.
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
    // Each document succeeds or fails alone, and those already inserted stay. With three documents
    // and a duplicate in the second, an ordered insert stops with n = 1, while an unordered one
    // goes on to n = 2. Both report one error at index 1.
    for (size_t i = 0; i < docs->size(); ++i) {
      try {
        if (!(*docs)[i].is_document()) fail(14, "documents must be objects");
        Document doc;
        if (!placeholders) doc = std::move((*docs)[i].as_document());
        std::string moved;  // the bytes when _id had to be moved or made
        std::string_view bytes = raw[i];
        // bytes may now view into moved, which therefore has to live as long as bytes is used.
        // When _id already comes first, the request's bytes are used without a copy.
        if (!id_first(bytes)) {
          moved = with_id_first(raw[i], placeholders ? nullptr : &doc, now);
          bytes = moved;
        }
        // Measured after the _id step, because an added _id can push a document over the limit.
        check_size(bytes);
        // Read from the final bytes, so doc includes an _id that was just made. Without a unique
        // index the parse is skipped, as nothing below needs the whole document.
        if (placeholders && any_unique)
          doc = core::from_bson(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // The first value is the _id only because the step above made sure of that order.
        const Value id = first_value(bytes);
        if (id.is_array()) fail(53, "The '_id' value cannot be of type array");
        if (query::is_regex(id)) fail(53, "can't use a regex for _id");
        // Only the top level of an _id document is looked at: {"$a": 1} is refused, while {a:
        // {"$b": 1}} passes this check.
        if (id.is_document())
          for (const auto& [k, v] : id.as_document())
            if (!k.empty() && k[0] == '$')
              fail(52, "_id fields may not contain '$'-prefixed fields: " + k + " is not valid for storage.");
        // Time-series documents need a date in the time field but get no duplicate check, so two
        // with the same _id are both appended.
        if (!time_field.empty()) {
          if (!holds_date(bytes, time_field))
            fail(2, "'" + time_field + "' must be present and contain a valid BSON UTC datetime value");
          ws.log(WriteOp::kInsert, bytes);
          cl->append(bytes);
        } else {
          std::string key = id_key_of(id);
          // Both key checks come before the log call, so a refused document leaves neither a log
          // record nor a stored document.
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
    // Reached after errors too. The commit covers the documents that went in before or between the
    // failures.
    lsn = ws.commit();
  }
  Document reply;
  reply.append("n", static_cast<int32_t>(n));
  finish_write(c, reply, errors, lsn, wc);
  return ok_reply(std::move(reply));
}

namespace {

// Applies a statement to the documents its filter matches (the first only unless multi): returns
// how many matched, and counts in `modified` those it changed.
int64_t update_matches(Store::WriteScope& ws, Collection* cl, const query::Update& up, query::Matcher& m,
                       const Value* q, const KeyPreds& kp, query::EvalEnv& env, bool multi, size_t i,
                       int64_t& modified) {
  int64_t matched = 0;
  auto apply_one = [&](size_t slot, const DocPtr& old) {
    // A working copy. If the update throws or one of the checks below fails, the stored document
    // is unchanged.
    Document nd = old->doc();
    // The old _id is copied out now, because apply changes nd in place and a pointer into it would
    // show the new value.
    std::optional<Value> oid = nd.get("_id") ? std::optional<Value>(*nd.get("_id")) : std::nullopt;
    bool changed = up.apply(nd, false, &m);
    ++matched;
    // A match counts even when nothing changes: $set {a: 1} on a document with a = 1 adds one to
    // matched and none to modified.
    if (!changed) return;
    const Value* nid = nd.get("_id");
    if (!nid || !oid || !(*nid == *oid))
      fail(66, "Performing an update on the path '_id' would modify the immutable field '_id'");
    // Stored documents keep _id as their first field. nid points into nd, so its value is copied
    // to r before the other fields are moved out and nd is replaced.
    if (nd.fields().front().first != "_id") {
      Document r;
      r.append("_id", *nid);
      for (auto& [k, v] : nd)
        if (k != "_id") r.append(k, std::move(v));
      nd = std::move(r);
    }
    std::string bytes = core::to_bson_bytes(nd);
    // The update may report a change and still produce the same bytes. That is neither logged nor
    // counted as modified.
    if (bytes == old->bytes()) return;
    check_made(bytes);
    check_unique(*cl, nd, slot, i);
    // Must come before the log call, which moves bytes away.
    DocPtr d = make_doc(bytes);
    ws.log(WriteOp::kUpdate, std::move(bytes));
    cl->replace_slot(slot, std::move(d));
    ++modified;
  };
  // Picks the narrowest way to the candidates: an equality on _id, then a unique index, then key
  // slots, then a scan of every slot. Without a collection nothing matches, and the result is 0.
  if (cl) {
    // The two levels differ in meaning. An empty outer optional says no unique index could answer
    // the filter, so other paths are tried. A set outer with an empty inner says the index
    // answered and no document has that key, so the search ends there.
    std::optional<std::optional<size_t>> by_index;
    if (!(m.id_equality() && is_plain_id_value(*m.id_equality())) && cl->indexed())
      by_index = cl->unique_lookup(equalities_of(m));
    if (const Value* id = m.id_equality(); id && is_plain_id_value(*id) && cl->indexed()) {
      if (auto slot = cl->slot_of(id_key_of(*id))) {
        // The slot satisfies only the _id part of the filter. For {_id: 7, a: 1} a stored {_id: 7,
        // a: 2} is found here and must still be turned down by matches.
        DocPtr d = cl->at_slot(*slot);
        if (d && matches(m, d)) apply_one(*slot, d);
      }
    } else if (by_index) {
      if (*by_index)
        if (DocPtr d = cl->at_slot(**by_index); d && matches(m, d)) apply_one(**by_index, d);
    } else if (auto cand = kp.preds.empty() ? std::nullopt : cl->key_slots(kp.preds)) {
      if (kp.has_equality() && cand->slots.size() > kManyCandidates) cl->note_unserved(kp.preds);
      std::optional<query::Matcher> own;
      // rest is what the candidates still have to satisfy, and null means the key lookup already
      // settled it. own is declared out here so that a matcher placed in it outlives the call.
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
      // Slot order is the natural order, so without multi the first match in it is updated. Slots
      // that hold no document give null and are passed over.
      for (size_t s = 0; s < slots; ++s) {
        DocPtr d = cl->at_slot(s);
        if (!d || !(m.empty() || matches(m, d))) continue;
        apply_one(s, d);
        if (!multi) break;
      }
    }
  }
  return matched;
}

// The insert of an upsert that matched nothing; its entry added to `upserted`.
void upsert_one(Ctx& c, Store::WriteScope& ws, const query::Update& up, const query::Matcher& m, size_t i,
                Array& upserted) {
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
    // Neither the filter nor the update gave an _id, so one is made and put in front of the other
    // fields.
    idv = Value(make_oid(c.st.clock.now_ms()));
    Document r;
    r.append("_id", idv);
    for (auto& [k, v] : nd) r.append(k, std::move(v));
    nd = std::move(r);
  }
  if (idv.is_array()) fail(53, "The '_id' value cannot be of type array");
  std::string bytes = core::to_bson_bytes(nd);
  check_made(bytes);
  Collection* cl = ws.create();
  if (cl->kind != CollKind::kCollection) fail(166, "Namespace " + cl->ns() + " is not a collection");
  // The filter matched nothing, yet the _id can be taken. With {_id: 7, a: 1} against a stored
  // {_id: 7, a: 2}, the new document also gets _id 7 and fails with 11000 here.
  if (cl->slot_of(id_key_of(idv))) throw WriteError{i, 11000, dup_key_msg(*cl, idv), idv, std::nullopt, std::nullopt};
  check_unique(*cl, nd, std::nullopt, i);
  DocPtr d = make_doc(bytes);
  ws.log(WriteOp::kInsert, std::move(bytes));
  cl->insert(std::move(d));
  Document ud;
  ud.append("index", static_cast<int32_t>(i));
  ud.append("_id", idv);
  upserted.push_back(Value(std::move(ud)));
}

}  // namespace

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
    // These two checks stand outside the per-statement try, so they fail the whole command instead
    // of adding a writeErrors entry.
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
        check_stmt_fields(st, "update.updates",
                          {"q", "u", "upsert", "multi", "arrayFilters", "hint", "collation", "c"});
        check_collation(st);
        const Value* q = st.get("q");
        const Value* u = st.get("u");
        if (!q || !q->is_document()) fail(40414, "BSON field 'update.updates.q' is missing but a required field");
        if (!u || (!u->is_document() && !u->is_array()))
          fail(40414, "BSON field 'update.updates.u' is missing but a required field");
        bool upsert = opt_bool(st, "upsert", false, "update.updates");
        bool multi = opt_bool(st, "multi", false, "update.updates");
        const Array* af = opt_array(st, "arrayFilters", "update.updates");
        // Each set of `c` variables starts from a fresh copy of c.env, so none leak in from an
        // earlier statement. The compiled update was built against env and is discarded whenever
        // env changes.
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
        // rebind tries to put the new values into the update already compiled and returns false
        // when it can't. A statement with arrayFilters is compiled afresh every time.
        if (!(last_up && !af && last_up->rebind(*u))) {
          last_up.reset();
          last_up.emplace(*u, af, &env);
        }
        const query::Update& up = *last_up;
        if (multi && up.is_replacement()) fail(9, "multi update is not supported for replacement-style update");
        // An upsert into an absent collection creates (and locks) it before matching, so that
        // concurrent claimers of one key find each other's insert: exactly one upserts.
        Collection* cl = upsert ? ws.create() : ws.coll();
        const int64_t matched = update_matches(ws, cl, up, m, q, kp, env, multi, i, modified);
        n += matched;
        // An upsert raises n but not modified: one statement that inserts replies with n = 1,
        // nModified = 0 and one entry in upserted.
        if (matched == 0 && upsert) {
          upsert_one(c, ws, up, m, i, upserted);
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

namespace {

// The document a findAndModify acts on: the first match in natural order, or the first by the sort
// (old and old_doc set to it); nullopt when nothing matches.
std::optional<size_t> find_target(Collection* cl, const Document& filter, const query::Matcher& m,
                                  const query::EvalEnv& env, const std::optional<query::SortSpec>& ss, DocPtr& old,
                                  Document& old_doc) {
  std::optional<size_t> found;
  // An empty filter needs no test, which a null rest stands for. On the _id path rest stays as the
  // full matcher, so the filter's other conditions are still checked.
  const query::Matcher* rest = m.empty() ? nullptr : &m;
  std::optional<query::Matcher> own;
  std::optional<std::vector<size_t>> cand;  // nullopt: every slot
  KeyPreds kp = key_preds(filter);
  if (const Value* id = m.id_equality(); id && is_plain_id_value(*id)) {
    cand.emplace();
    // If the _id is not found, cand is set but empty, which means no match. Leaving it nullopt
    // would start a full scan.
    if (auto s = cl->slot_of(id_key_of(*id))) cand->push_back(*s);
  } else if (auto km = kp.preds.empty() ? std::nullopt : cl->key_slots(kp.preds)) {
    if (kp.has_equality() && km->slots.size() > kManyCandidates) cl->note_unserved(kp.preds);
    rest = rest_matcher(filter, kp, km->exact, m, &env, own);
    // The slots are moved out last, after their count and exact have been read.
    cand = std::move(km->slots);
  } else if (kp.has_equality()) {
    cl->note_unserved(kp.preds);
  }
  // false: the first match in natural order is the one (no sort).
  auto consider = [&](size_t s) {
    DocPtr d = cl->at_slot(s);
    if (!d || (rest && !matches(*rest, d))) return true;
    // Without a sort the first match ends the search. With one, each candidate is compared with
    // the best so far, and only a strictly smaller one takes over, so among equals the earliest
    // visited wins.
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
  return found;
}

}  // namespace

std::string cmd_find_and_modify(Ctx& c) {
  check_fields(c.cmd, "findAndModify",
               {"query", "sort", "remove", "update", "new", "fields", "upsert", "arrayFilters",
                "bypassDocumentValidation", "let", "collation", "hint"});
  std::string coll = coll_name(c.cmd, "findAndModify");
  WriteConcern wc = parse_write_concern(c.cmd);
  check_collation(c.cmd);
  // Stands in for a missing query, which then matches any document.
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
  // Together with the check above, exactly one of remove and update is given. up is therefore set
  // whenever remove is false, and the branches below dereference it on that ground.
  if (!remove && !u) fail(9, "Either an update or remove=true must be specified");
  if (remove && (upsert || want_new))
    fail(9, "Cannot specify both upsert=true and remove=true, or new=true and remove=true");
  if (u && !u->is_document() && !u->is_array()) fail(14, "Update argument must be either an object or an array");
  // An empty hint, the name "_id_" or a document with an _id field is accepted. The hint is only
  // checked and doesn't steer the search.
  if (const Value* h = c.cmd.get("hint"); h && !(h->is_document() && h->as_document().empty()) &&
                                          !(h->is_string() && h->as_string() == "_id_") &&
                                          !(h->is_document() && h->as_document().contains("_id")))
    fail(2, "hint provided does not correspond to an existing index");
  setup_env(c, opt_doc(c.cmd, "let", "findAndModify"));
  query::Matcher m(q ? *q : empty, &c.env);
  std::optional<query::Update> up;
  if (u) up.emplace(*u, af, &c.env);
  std::optional<query::SortSpec> ss;
  // An empty sort document counts as no sort, which lets find_target stop at the first match.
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
    // With no collection found stays empty, and control goes on to the upsert or the "nothing
    // matched" branch.
    if (cl) found = find_target(cl, q ? *q : empty, m, c.env, ss, old, old_doc);
    auto shown = [&](const Document& d) { return Value(proj ? proj->apply(d) : d); };
    if (found) {
      if (remove) {
        Document idd;
        // Dereferenced without a test: stored documents have an _id, as both inserts and upserts
        // add a missing one.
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
              // Passing *found keeps the document from clashing with itself. The index 0 has no
              // use here, since as_command_error drops it.
              check_unique(*cl, nd, *found, 0);
            } catch (const WriteError& we) {
              throw as_command_error(we);
            }
            ws.log(WriteOp::kUpdate, bytes);
            cl->replace_slot(*found, make_doc(bytes));
          }
        }
        // The old document is returned unless `new` was asked for. An update that changed nothing
        // gets here too and still reports updatedExisting as true.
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
      // Rebuilt in every case so that _id leads. idv is a copy, so moving the fields out of nd
      // does not affect it.
      Document r;
      r.append("_id", idv);
      for (auto& [k, v] : nd)
        if (k != "_id") r.append(k, std::move(v));
      nd = std::move(r);
      if (idv.is_array()) fail(53, "The '_id' value cannot be of type array");
      std::string bytes = core::to_bson_bytes(nd);
      check_made(bytes);
      // Created only once the document has passed its checks, so an oversized or too deeply nested
      // one does not bring a new collection into being.
      cl = ws.create();
      DocPtr d = make_doc(bytes);
      if (cl->slot_of(id_key_of(idv)))
        throw CommandError{
            11000, dup_key_msg(*cl, idv),
            Document{{"keyPattern", Document{{"_id", int32_t{1}}}}, {"keyValue", Document{{"_id", idv}}}}};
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
      // Without `new` an upsert replies with a null value, as there was no earlier document to
      // show.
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
        if (limit != 0 && limit != 1)
          fail(9, "The limit field in delete objects must be 0 or 1. Got " + std::to_string(limit));
        query::Matcher m(q->as_document(), &c.env);
        // With no collection there is nothing to delete, but the statement has been validated by
        // now, so a malformed one is still reported.
        if (!cl) continue;
        // Logs the _id before freeing the slot. The caller's DocPtr keeps the document reachable
        // meanwhile.
        auto remove = [&](size_t slot, const DocPtr& d) {
          Document idd;
          idd.append("_id", *d->id());
          ws.log(WriteOp::kDelete, core::to_bson_bytes(idd));
          cl->remove_slot(slot);
          ++n;
        };
        // Emptying the whole collection takes one kClear record instead of a delete record for
        // each document. The count has to be read before clear, or n would gain nothing.
        if (m.empty() && limit == 0) {
          n += static_cast<int64_t>(cl->count());
          cl->clear();
          ws.log(WriteOp::kClear, "");
          continue;
        }
        // At most one document has a given _id, so the limit makes no difference on this path.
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
          // The slot list was gathered before the first removal and belongs to cand, so removing
          // documents does not disturb the loop.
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
        // A limit of 0 removes every match, and a limit of 1 stops at the first in slot order.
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
    // As with insert, the commit runs after failed statements too, and n counts what was really
    // removed.
    lsn = ws.commit();
  }
  Document reply;
  reply.append("n", static_cast<int32_t>(n));
  finish_write(c, reply, errors, lsn, wc);
  return ok_reply(std::move(reply));
}

}  // namespace docstore::cmds
