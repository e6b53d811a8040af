// Reads: find, getMore, killCursors, count, distinct, aggregate.
#include "docstore/command_context.h"
#include "docstore/query/memory.h"

namespace docstore::cmds {

// ---- Reads ------------------------------------------------------------------------------------------

// The fields of a command that make its result (all but the session's and the time limit), and
// the values its `let` took.
std::string read_cache_key(const Ctx& c) {
  // The command name comes first, so a find and an aggregate do not share a key. NUL bytes mark
  // where each name ends, so that neighbouring parts cannot run together.
  std::string key = c.name;
  key += '\0';
  for (const auto& [k, v] : c.cmd) {
    if (k == "lsid" || k == "$clusterTime" || k == "txnNumber" || k == "maxTimeMS" || k == "comment") continue;
    key += k;
    key += '\0';
    // Fields not skipped above become part of the key, batchSize included: the same find with
    // another batch size is kept separately.
    query::exact_key(key, v);
  }
  // Uses the values in c.env, so setup_env must have run before a key is made.
  query::exact_key(key, Value(c.env.let));
  return key;
}

// The key a read's result is kept under, its clock reads (`reads`: what of the command can name
// the clock) recorded; nullopt when the result cannot be kept (random draws).
std::optional<std::string> kept_key(Ctx& c, const Array& reads, Recorder& recorder) {
  // Looks through the given stages or documents for expressions that read the clock or draw random
  // numbers.
  auto clock = std::make_shared<const query::ClockReads>(reads);
  if (clock->random()) return std::nullopt;
  std::optional<std::string> clock_key = clock->key(c.env);
  if (!clock_key) return std::nullopt;
  // The object is stored along with the key it gives now, so that a later read can check whether
  // the clock would still give the same result.
  if (clock->reads_clock()) recorder.rec.clocks.push_back({clock, std::move(*clock_key)});
  return read_cache_key(c);
}

// Returns a kept result, or null when there is none or it is out of date. The shared pointer keeps
// the documents alive for the caller even if another thread removes the entry once the lock is
// released. A stale entry stays until keep_read replaces it or empties the shard.
std::shared_ptr<const std::vector<DocPtr>> kept_read(Ctx& c, const std::string& key) {
  ReadCache::Shard& rc = c.st.reads.shard(key);
  std::lock_guard lk(rc.mu);
  auto it = rc.entries.find(key);
  if (it == rc.entries.end()) return nullptr;
  // Both must hold: the collections the result was read from are unchanged, and the clock
  // expressions still give their recorded keys.
  if (!sources_unchanged(*c.st.store, it->second.sources) || !clocks_unchanged(c.env, it->second.clocks))
    return nullptr;
  return it->second.docs;
}

// Stores a result under its key. Its size counts as the key plus the encoded documents: a 200-byte
// key and three documents of 1000 bytes make 3200. A result over the entry limit is not kept.
void keep_read(Ctx& c, const std::string& key, const Ctx::Recording& rec,
               std::shared_ptr<const std::vector<DocPtr>> docs) {
  size_t bytes = key.size();
  for (const auto& d : *docs) bytes += d->size();
  if (bytes > ReadCache::kMaxEntryBytes) return;
  ReadCache::Shard& rc = c.st.reads.shard(key);
  std::lock_guard lk(rc.mu);
  // The old entry goes first: emplace would not overwrite it, and its bytes would otherwise be
  // counted twice.
  if (auto it = rc.entries.find(key); it != rc.entries.end()) {
    rc.bytes -= it->second.bytes;
    rc.entries.erase(it);
  }
  // A full shard is emptied whole instead of entry by entry. Readers that already hold a result
  // are not affected, since they share ownership of it.
  if (rc.entries.size() >= ReadCache::kMaxEntries || rc.bytes + bytes > ReadCache::kMaxBytes) {
    rc.entries.clear();
    rc.bytes = 0;
  }
  rc.entries.emplace(key, ReadCache::Entry{rec.sources, rec.clocks, std::move(docs), bytes});
  rc.bytes += bytes;
}

namespace {

// A find's hint names an index of the collection (or _id, or $natural).
void check_hint(Ctx& c, const std::string& coll, const Value* h) {
  // "_id_", an empty document, {_id: ...} and {$natural: ...} pass without a look at the
  // collection. Any other hint must equal the name or the key of an existing index, so on a
  // missing collection it fails.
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
  if (!ok)
    fail(2,
         "error processing query: planner returned error :: caused by :: hint provided does not correspond to an "
         "existing index");
}

// Stable sort by the sort document on the stored documents.
void sort_stored(std::vector<DocPtr>& docs, const std::optional<query::SortSpec>& ss) {
  std::vector<std::pair<std::vector<Value>, DocPtr>> keyed;
  keyed.reserve(docs.size());
  size_t steps = 0;
  for (auto& d : docs) {
    // True at every 1024th document, which keeps the deadline check cheap in a long loop.
    if ((++steps & 1023) == 0) check_deadline();
    // The sort keys are taken once per document, so the comparisons below need not parse any
    // document again.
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
      // The first key that differs decides. With direction -1 and r = 1, a holds the greater value
      // and goes first.
      if (r != 0) return keys[i].direction < 0 ? r > 0 : r < 0;
    }
    // Equal on every key: the stable sort then keeps the order in which the documents came.
    return false;
  });
  for (size_t i = 0; i < docs.size(); ++i) docs[i] = keyed[i].second;
}

// Sorts docs as a find does in memory (sort(docs)), holding every document it sorts, or with a
// limit only the skip + limit it keeps (MongoDB's top-k sort): past the command's limit, 292.
template <class Docs, class Size, class Sort>
void sort_in_memory(Ctx& c, query::StageMemory::Kind kind, Docs& docs, int64_t skip, int64_t limit, const Size& size,
                    const Sort& sort) {
  query::StageMemory held(kind, c.env.stage_memory_limit);
  // Without a limit every document is counted before the sort, so a set that is too large is
  // refused before the work is done.
  if (limit == 0)
    for (const auto& d : docs) held.add(size(d));
  sort(docs);
  // With skip 10 and limit 5, the first 15 documents count. They are known only once the order is,
  // so this comes after the sort.
  if (limit > 0)
    for (size_t i = 0; i < docs.size() && i < static_cast<size_t>(skip + limit); ++i) held.add(size(docs[i]));
}

}  // namespace

// Runs in stages: check the options, try a kept result, read the collection or view, sort, then
// apply skip, limit and projection, and cut the first batch. The whole result is kept before
// batching, so a later hit builds its batches and cursor anew.
std::string cmd_find(Ctx& c) {
  check_fields(c.cmd, "find", {"filter",          "projection",          "sort",      "skip",         "limit",
                               "batchSize",       "singleBatch",         "hint",      "let",          "allowDiskUse",
                               "noCursorTimeout", "collation",           "returnKey", "showRecordId", "tailable",
                               "awaitData",       "allowPartialResults", "max",       "min",          "oplogReplay"});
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
    if (opt_bool(c.cmd, unsupported, false, "find"))
      fail(2, std::string("find option '") + unsupported + "' is not supported");
  if (skip < 0) fail(51024, "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(skip) + "'");
  if (batch < 0) fail(51024, "BSON field 'batchSize' value must be >= 0, actual value '" + std::to_string(batch) + "'");
  // A negative limit asks for one batch and no cursor: -5 returns at most five documents.
  if (limit < 0) {
    single = true;
    limit = -limit;
  }
  // The matcher and the projection below are given the address of c.env, so the variables of let
  // must be in place first.
  setup_env(c, opt_doc(c.cmd, "let", "find"));
  query::Matcher m(filter ? *filter : empty, &c.env);
  std::optional<query::SortSpec> ss;
  // An empty sort document counts as no sort.
  if (sort && !sort->empty()) ss.emplace(*sort);
  std::optional<query::Projection> proj;
  // The projection is given the matcher too, because a positional path depends on which array
  // element the filter matched.
  if (projection && !projection->empty()) proj.emplace(*projection, &c.env, &m);
  // The hint is only checked for existence. It is not passed to scan, so it does not steer how the
  // documents are found.
  if (const Value* h = c.cmd.get("hint")) check_hint(c, coll, h);

  // A result kept from an earlier run of the same find over the same data (a point read by `_id`
  // costs less than keeping it).
  std::optional<std::string> kept_as;
  // Has to exist before kept_key, which writes the clock reads into it, and before the sources of
  // the result are recorded below.
  Recorder recorder(c);
  if (const Value* id = m.id_equality(); !(id && is_plain_id_value(*id))) {
    // The filter and the projection are the parts handed over for the clock and random check.
    Array reads;
    if (filter) reads.emplace_back(*filter);
    if (projection) reads.emplace_back(*projection);
    kept_as = kept_key(c, reads, recorder);
  }
  if (kept_as)
    if (auto hit = kept_read(c, *kept_as)) return reply_with_cursor(c, ns_of(c, coll), *hit, batch, single, no_timeout);
  // The ways out that read documents go through here, so the result is offered to the cache before
  // its first batch is cut. Keeping copies the document pointers, not the documents.
  auto reply = [&](std::vector<DocPtr> out) {
    if (kept_as && recorder.rec.cacheable)
      keep_read(c, *kept_as, recorder.rec, std::make_shared<const std::vector<DocPtr>>(out));
    return reply_with_cursor(c, ns_of(c, coll), std::move(out), batch, single, no_timeout);
  };

  CollPtr cp = c.st.store->get(c.db, coll);
  // A missing collection is recorded as a source as well, so that a kept empty result stops being
  // valid once the collection is created.
  if (!cp) record_source(c, c.db, coll, nullptr, 0);
  else if (cp->kind != CollKind::kView)
    record_source(c, c.db, coll, cp, cp->version());  // before the scan: never newer
  // A time-series document shares its block's memory: kept, it would hold the whole block.
  if (cp && cp->kind == CollKind::kTimeSeries) recorder.rec.cacheable = false;
  std::vector<DocPtr> docs;
  // A $natural sort needs no sorting: {$natural: -1} sets reverse and leaves sorted false, so only
  // the reading order changes.
  bool reverse = ss && ss->natural() && ss->natural_direction() < 0;
  bool sorted = ss && !ss->natural();
  if (cp && cp->kind == CollKind::kView) {
    // A view's find is an aggregation: $slice, $elemMatch and positional paths are not find
    // operators there, as in MongoDB.
    if (proj && proj->uses_find_operators()) proj.emplace(*projection, &c.env, &m, query::Projection::Kind::Aggregate);
    ViewDocs all = run_view(c, *cp, 1);
    // Positions instead of copies: the view's documents stay where they are until one of the paths
    // below needs them.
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
        // Sorting works on copies, because the view's documents may belong to a kept result that
        // other reads share.
        for (size_t i : hits) sorted_docs.push_back(all->docs[i]);
        // A view's find is an aggregation: its sort fails as a $sort does.
        sort_in_memory(
            c, query::StageMemory::Kind::Sort, sorted_docs, skip, limit,
            [](const Document& d) { return query::held_bytes(d); },
            [&](std::vector<Document>& v) { ss->sort(v, 0, [] { check_deadline(); }); });
        // The addresses are taken only after the vector is filled and sorted; earlier ones could
        // point to other documents or to freed memory.
        for (const auto& d : sorted_docs) matched.push_back(&d);
      } else {
        for (size_t i : hits) matched.push_back(&all->docs[i]);
      }
      for (size_t i = 0; direct && i < matched.size(); ++i) {
        auto n = core::bson_size(*matched[i]);
        // The first document that cannot be measured, or is more than 16 KiB over the size limit,
        // ends the loop and sends the whole result down the plain path.
        direct = n && *n <= static_cast<size_t>(wire::kMaxBsonObjectSize) + 16 * 1024;
      }
      if (direct) {
        // This path returns early, so it applies skip and limit itself. Of 10 matches, skip 4 and
        // limit 3 encode positions 4 to 6, and skip 20 gives an empty range.
        size_t from = std::min(matched.size(), static_cast<size_t>(std::max<int64_t>(skip, 0)));
        size_t to = limit > 0 ? std::min(matched.size(), from + static_cast<size_t>(limit)) : matched.size();
        return reply(encode_all(matched, from, to, &*proj));
      }
      // Encodes every match; skip, limit and projection follow in the common code below.
      docs = encode_all(matched, 0, matched.size(), nullptr);
    }
  } else if (cp) {
    // Without a sort the scan may stop early: skip 10 and limit 5 need only 15 matches. With a
    // sort the last match may belong first, so 0 asks for all of them.
    size_t stop = (!sorted && limit > 0) ? static_cast<size_t>(skip + limit) : 0;
    docs = scan(*cp, filter ? *filter : empty, m, &c.env, reverse, stop);
    if (sorted)
      sort_in_memory(
          c, query::StageMemory::Kind::FindSort, docs, skip, limit, [](const DocPtr& d) { return d->size(); },
          [&](std::vector<DocPtr>& v) { sort_stored(v, ss); });
  }
  if (skip > 0) {
    // A skip past the end must clear the vector, since erasing beyond its end would be undefined
    // behaviour.
    if (static_cast<size_t>(skip) >= docs.size()) docs.clear();
    else docs.erase(docs.begin(), docs.begin() + skip);
  }
  if (limit > 0 && docs.size() > static_cast<size_t>(limit)) docs.resize(static_cast<size_t>(limit));
  if (proj) {
    // When a projection only leaves out top-level fields, they can be cut from the stored bytes
    // without parsing. If that does not work for a document, it takes the general way below.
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

// Sends the next batch of a stored cursor. The cursor is taken out of the table for the time of
// the command and goes back only if documents remain.
std::string cmd_get_more(Ctx& c) {
  check_fields(c.cmd, "getMore", {"collection", "batchSize", "term", "lastKnownCommittedOpTime"});
  const Value& idv = c.cmd.fields().front().second;
  // Only a 64-bit id is accepted; a 32-bit integer is refused even if its value would fit.
  if (!idv.is_int64()) fail(14, "BSON field 'getMore.getMore' is the wrong type, expected type 'long'");
  const Value* collv = c.cmd.get("collection");
  if (!collv || !collv->is_string()) fail(40414, "BSON field 'getMore.collection' is missing but a required field");
  int64_t batch = opt_int(c.cmd, "batchSize", 0, "getMore");
  if (batch < 0) fail(51024, "BSON field 'batchSize' value must be >= 0");
  int64_t id = idv.as_int64();
  // From here on cur owns the cursor. A refusal must put it back before it fails, or the rightful
  // owner's cursor would be destroyed along with cur.
  auto cur = c.st.cursors.take(id);
  if (!cur) fail(43, "cursor id " + std::to_string(id) + " not found");
  std::string ns = ns_of(c, collv->as_string());
  if (cur->ns != ns) {
    c.st.cursors.put_back(std::move(cur));
    fail(13, "Requested getMore on namespace '" + ns + "', but cursor belongs to a different namespace");
  }
  // A cursor serves only the user who opened it, and another user's attempt leaves it usable for
  // its owner.
  if (cur->user != c.s.user) {
    c.st.cursors.put_back(std::move(cur));
    fail(13, "cursor id " + std::to_string(id) + " was not created by the authenticated user");
  }
  size_t end = batch_end(cur->docs, cur->pos, static_cast<size_t>(batch));
  size_t from = cur->pos;
  cur->pos = end;
  cur->last_used = Clock::now();
  // Nothing is left, so the cursor is not put back and is freed on return. Id 0 in the reply tells
  // the client to stop asking.
  if (end >= cur->docs.size()) {
    std::string r = cursor_reply(0, cur->ns, "nextBatch", cur->docs, from, end);
    return r;
  }
  // The reply reads the documents, so it must be built before they are released below.
  std::string r = cursor_reply(id, cur->ns, "nextBatch", cur->docs, from, end);
  // Release what was sent.
  for (size_t i = from; i < end; ++i) cur->docs[i].reset();
  c.st.cursors.put_back(std::move(cur));
  return r;
}

std::string cmd_kill_cursors(Ctx& c) {
  check_fields(c.cmd, "killCursors", {"cursors"});
  // Called for its checks alone: the namespace below reads the first field as a string.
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
  // These two lists are part of the reply's shape and stay empty here.
  d.append("cursorsAlive", Array{});
  d.append("cursorsUnknown", Array{});
  return ok_reply(std::move(d));
}

// Collects full copies of the documents that match, for distinct and for counts on views. A
// missing collection gives an empty list.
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

// Picks the cheapest way to count: the stored count without a query, count_matching with one, and
// for a view the number of documents it yields.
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
    // Without a query the collection's own count is enough and no document is looked at.
    n = static_cast<int64_t>(cp->count());
  } else if (cp && cp->kind != CollKind::kView) {
    query::Matcher m(*q, &c.env);
    n = static_cast<int64_t>(count_matching(*cp, *q, m, &c.env));
  } else if (cp) {
    n = static_cast<int64_t>(matching_docs(c, coll, q ? *q : empty).size());
  } else if (q && !q->empty()) {
    query::Matcher m(*q, &c.env);  // a bad filter is an error even where nothing is counted
  }
  // Skip comes before limit: 12 matches with skip 5 and limit 10 give 7, and skip 20 gives 0
  // rather than a negative count.
  n = std::max<int64_t>(0, n - skip);
  // 0 means no limit, and a negative limit counts as its absolute value.
  if (limit != 0) n = std::min<int64_t>(n, std::llabs(limit));
  Document d;
  d.append("n", static_cast<int32_t>(n));
  return ok_reply(std::move(d));
}

// Gathers the different values found at a path over the matching documents, in the order in which
// they are first met.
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
    // insert tells whether the key is new, so a value already seen is not added again.
    if (seen.insert(query::value_key(v)).second) values.push_back(v);
  };
  for (auto& d : docs) {
    Value root(d);
    query::for_each_path_value(root, path, [&](const Value* v) {
      // A document without the path adds nothing, not even a null.
      if (!v) return false;
      // Arrays are opened one level: [1, 2, 2] adds 1 and 2, while [[1, 2]] adds the array [1, 2].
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
  // The first stage must be $match and the last $group, which leaves room for at most two between
  // them.
  if (stages.size() < 2 || stages.size() > 4) return std::nullopt;
  // Gives the argument of stage i when that stage is a document with exactly this one key,
  // otherwise null.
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
    // A $skip is taken only while no $limit has been seen, because the count below skips first. On
    // 10 documents, limit 5 then skip 3 leaves 2, but skip 3 then limit 5 leaves 5.
    if (const Value* v = stage(i, "$skip"); v && v->is_number() && limit < 0) skip += v->integer();
    else if (const Value* l = stage(i, "$limit"); l && l->is_number() && l->integer() > 0) limit = l->integer();
    else return std::nullopt;
  }
  const Document& g = group->as_document();
  if (g.size() != 2 || g.fields()[0].first != "_id") return std::nullopt;
  const Value& id = g.fields()[0].second;
  // Only a constant _id puts all documents into one group. A string such as "$a" would group by a
  // field, so it goes the normal way.
  if (!id.is_number() && !id.is_null()) return std::nullopt;
  const Value& acc = g.fields()[1].second;
  if (!acc.is_document() || acc.as_document().size() != 1 || acc.as_document().fields()[0].first != "$sum" ||
      !acc.as_document().fields()[0].second.is_int32() || acc.as_document().fields()[0].second.as_int32() != 1)
    return std::nullopt;
  CollPtr cp = c.st.store->get(c.db, coll);
  // A view has no stored documents to count in place, so its pipeline runs as usual.
  if (cp && cp->kind == CollKind::kView) return std::nullopt;
  int64_t n = 0;
  if (cp) {
    query::Matcher m(match->as_document(), &c.env);
    n = static_cast<int64_t>(count_matching(*cp, match->as_document(), m, &c.env));
  }
  n = std::max<int64_t>(0, n - skip);
  if (limit >= 0) n = std::min(n, limit);
  std::vector<DocPtr> docs;
  // A $group over no input yields no document, so a count of 0 gives an empty batch instead of n:
  // 0.
  if (n > 0) {
    Document d;
    d.append("_id", id);
    // Stays a 32-bit integer while the count fits and becomes 64-bit above that.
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
    // A plain string is turned into {into: ...}, so the code below reads one shape. target points
    // into merge, which must therefore live as long as target is used.
    if (arg.is_string()) merge.append("into", arg);
    else if (arg.is_document()) merge = arg.as_document();
    else fail(51182, "$merge requires a string or object argument");
    target = merge.get("into");
    if (!target) fail(51182, "$merge requires 'into'");
  }
  if (target->is_string()) coll = target->as_string();
  else if (target->is_document()) {
    const Document& t = target->as_document();
    // The database defaults to the one the command runs in, and a target document may name
    // another.
    if (const Value* d = t.get("db"); d && d->is_string()) db = d->as_string();
    if (const Value* n = t.get("coll"); n && n->is_string()) coll = n->as_string();
  }
  if (coll.empty()) fail(9, name + " needs a target collection");
  // Without further options $merge matches on _id, merges into a document it finds and inserts the
  // others.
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
      // Stored documents have _id as their first field. One without it gets an id made from the
      // server's clock, and one with _id further back is rebuilt with it in front.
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
          // Matching on _id alone uses a direct lookup. Any other choice of fields goes through
          // the slots one by one for each document, and the first match wins.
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
        // Replace keeps the stored _id, which matters when the match was on other fields and the
        // new document has an _id of its own.
        if (when_matched == "replace") {
          nd.append("_id", *old->id());
          for (auto& [k, v] : d)
            if (k != "_id") nd.append(k, v);
        } else if (when_matched == "merge") {
          // Merges top-level fields only: {a: 1, b: 2} with {b: 3} becomes {a: 1, b: 3}, and a
          // nested document is replaced whole.
          nd = old->doc();
          for (auto& [k, v] : d) nd.set(k, v);
        } else {
          fail(2, "Enumeration value '" + when_matched + "' for field 'whenMatched' is not a valid value.");
        }
        std::string bytes = core::to_bson_bytes(nd);
        // The new document is checked before it is logged, so a refused one leaves no log entry
        // and no change in its slot.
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
      // Still needed when no slot was found: $merge on other fields may meet an existing _id, and
      // the input of $out may hold the same _id twice.
      if (cl->slot_of(id_key_of(*d.get("_id")))) fail(11000, dup_key_msg(*cl, *d.get("_id")));
      ws.log(WriteOp::kInsert, bytes);
      cl->insert(std::move(nd));
    }
    // The documents are committed together in one scope, so there is a single log number to wait
    // for.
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
  // Only the names go into the key, so {x: 1} and {x: 2} share a parsed pipeline. The values come
  // from the environment when it runs and must not be built in while parsing.
  for (const auto& [name, value] : let) names.push_back(Value(name));
  holder.append("let", Value(std::move(names)));
  std::optional<std::string> key;
  // Without a key, because the stages are too large or cannot be measured, the pipeline is parsed
  // and returned without touching the cache.
  if (auto n = core::bson_size(holder); n && *n <= kMaxKey) key = core::to_bson_bytes(holder);
  if (key) {
    std::lock_guard lk(mu);
    // The caller shares ownership, so a pipeline in use survives the clearing of the cache.
    if (auto it = cache.find(*key); it != cache.end()) return it->second;
  }
  auto p = std::make_shared<const query::Pipeline>(stages);  // parsed outside the lock; throws as parsing does
  if (key) {
    std::lock_guard lk(mu);
    if (cache.size() >= kMaxEntries) cache.clear();
    // Two threads may parse the same stages at once. emplace then keeps the first result, and the
    // second thread still returns its own equal one.
    cache.emplace(std::move(*key), p);
  }
  return p;
}

std::string aggregate_reply(Ctx& c, const std::string& coll, const std::vector<DocPtr>& docs, int64_t batch);

// Splits off a final $out or $merge, parses the rest, and then tries the count shortcut and a kept
// result before it reads anything. Documents come from a view, from a scan or from nowhere, pass
// through the pipeline, and are then either written to the target or sent in batches.
std::string cmd_aggregate(Ctx& c) {
  check_fields(
      c.cmd, "aggregate",
      {"pipeline", "cursor", "allowDiskUse", "let", "hint", "collation", "bypassDocumentValidation", "explain"});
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
      // Copied before pop_back, which destroys the stage in body.
      out_stage = body.back().as_document();
      body.pop_back();
    }
  }
  // The final write stage is already gone from body, so one still found here stood earlier in the
  // pipeline.
  for (const auto& st : body)
    if (st.is_document() && st.as_document().size() == 1 &&
        (st.as_document().fields()[0].first == "$out" || st.as_document().fields()[0].first == "$merge"))
      fail(40601, st.as_document().fields()[0].first + " can only be the final stage in the pipeline");
  // Parsed before the collection is looked up, so a bad pipeline is an error on a missing
  // collection too. The variable names come from c.env, hence after setup_env.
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
  // A pipeline that writes must run each time, so its result is neither looked up nor kept.
  if (!out_stage) kept_as = kept_key(c, body, recorder);
  if (kept_as)
    if (auto hit = kept_read(c, *kept_as)) return aggregate_reply(c, coll, *hit, batch);
  std::vector<Document> input;
  // Stays empty when there is no collection to read, and the pipeline then runs on the empty input
  // below.
  std::optional<std::vector<Document>> ran;
  if (target.is_string()) {
    CollPtr cp = c.st.store->get(c.db, coll);
    // Recorded so that a result made without the collection is not reused after the collection
    // appears.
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
              // False from the sink means that the pipeline needs no more input, so the rest of
              // the view is not visited.
              if (!sink(d)) break;
            }
          },
          c.env, vd->docs.size());
    } else if (cp) {
      record_source(c, c.db, coll, cp, cp->version());  // the version before the scan: never newer
      Document empty;
      // A $match at the start is handed to the scan as its filter, so documents it rejects are
      // never parsed. Without one, the empty filter lets everything through.
      const Document* lm = p.leading_match();
      query::Matcher m(lm ? *lm : empty, &c.env);
      // The documents the leading $match keeps (tested on their bytes) are parsed only then,
      // and that $match is not applied to them again.
      std::vector<DocPtr> picked = scan(*cp, lm ? *lm : empty, m, &c.env, false, 0);
      ran = p.run(
          picked.size(), [&](size_t i) { return parse_for(p, picked[i], lm != nullptr); }, c.env, lm != nullptr);
    }
  }
  std::vector<Document> out = ran ? std::move(*ran) : p.run(std::move(input), c.env);
  check_deadline();
  if (out_stage) {
    write_out(c, *out_stage, std::move(out));
    // The documents went to the target, so the client gets an empty, finished cursor.
    return cursor_reply(0, ns_of(c, coll), "firstBatch", {}, 0, 0);
  }
  // Held by a shared pointer so that the cache and this reply can use the same list without
  // copying it.
  auto docs = std::make_shared<std::vector<DocPtr>>();
  docs->reserve(out.size());
  for (auto& d : out) docs->push_back(doc_from(std::move(d)));
  // The whole result is kept, before the batch is cut, so a later hit can open a cursor of its own
  // over it.
  if (kept_as && recorder.rec.cacheable) keep_read(c, *kept_as, recorder.rec, docs);
  return aggregate_reply(c, coll, *docs, batch);
}

// Cuts the first batch from a fresh or kept result and puts the rest into a new cursor. The list
// may be shared with the cache, so it is only read here, and the cursor gets copies of the
// pointers.
std::string aggregate_reply(Ctx& c, const std::string& coll, const std::vector<DocPtr>& docs, int64_t batch) {
  // The batchSize key of the command applies through cursor.batchSize here.
  size_t end = batch == 0 ? 0 : batch_end(docs, 0, static_cast<size_t>(batch));
  std::string ns = ns_of(c, coll);
  // A result that fits in the first batch needs no cursor and is reported with id 0.
  if (end >= docs.size()) return cursor_reply(0, ns, "firstBatch", docs, 0, end);
  auto cur = std::make_unique<Cursor>();
  cur->ns = ns;
  // getMore and killCursors compare the user and the namespace, so a cursor must carry both before
  // it is added.
  cur->user = c.s.user;
  cur->last_used = Clock::now();
  // With 250 documents and a batch that ends at 101, the cursor takes the last 149 and the reply
  // sends the first 101.
  cur->docs.assign(docs.begin() + static_cast<long>(end), docs.end());
  int64_t id = c.st.cursors.add(std::move(cur));
  return cursor_reply(id, ns, "firstBatch", docs, 0, end);
}

}  // namespace docstore::cmds
