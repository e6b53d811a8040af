// The stages that run nested pipelines over their input or another collection: $facet, $unionWith.
#include "docstore/query/lookup_stage.h"
#include "docstore/query/stage.h"

namespace docstore::query::stages {

// ---- $facet $unionWith ------------------------------------------------------------------------

struct FacetStage : Stage {
  // Output field name and parsed stages of each branch, in the order written. That order fixes the
  // field order of the result and which branch takes the input by move.
  std::vector<std::pair<std::string, std::vector<StagePtr>>> facets;
  explicit FacetStage(const Document& desc) {
    if (desc.empty()) fail(40169, "$facet takes a non-empty object");
    for (auto& [k, v] : desc) {
      if (!v.is_array()) fail(40170, "arguments to $facet must be arrays, " + k + " is type " + v.type_name());
      for (auto& st : v.as_array())
        if (st.is_document() && st.as_document().size() == 1) {
          // Checked before parse_stages, so these stages get 40600 whatever their arguments hold.
          // Elements that are not single-key documents are left for parse_stages to judge.
          const std::string& n = st.as_document().begin()->first;
          if (n == "$facet" || n == "$out" || n == "$merge")
            fail(40600, n + " is not allowed to be used within a $facet stage");
        }
      facets.emplace_back(k, parse_stages(v.as_array()));
    }
  }
  void names(std::vector<std::string>& out) const override {
    for (auto& [k, s] : facets) stage_names(s, out);
  }
  // Hands out pointers into facets, valid only while this stage lives.
  void nested(std::vector<const std::vector<StagePtr>*>& out) const override {
    for (auto& [k, s] : facets) out.push_back(&s);
  }
  // Every branch starts from the same input, and the result is exactly one document, even when
  // docs is empty.
  void run(Docs& docs, const EvalEnv& env) const override {
    Document out;
    // The document it builds: every branch's output.
    StageMemory held(StageMemory::Kind::Facet, env.stage_memory_limit);
    for (size_t i = 0; i < facets.size(); ++i) {
      // run_stages changes its documents in place, so each branch needs its own set. Only the last
      // branch may take docs itself: with three branches, the first two copy and the third moves.
      Docs copy = i + 1 == facets.size() ? std::move(docs) : docs;
      run_stages(facets[i].second, copy, env);
      // Counted before the loop below moves the documents out. The charge grows from branch to
      // branch, since all outputs stay in out until the end.
      held.add_all(copy);
      Array arr;
      for (auto& d : copy) arr.push_back(Value(std::move(d)));
      out.append(facets[i].first, Value(std::move(arr)));
    }
    // Measures the encoded size of the whole result; exactly 16,777,216 bytes still passes.
    if (core::to_bson_bytes(out).size() > 16 * 1024 * 1024)
      fail(codes::BSONObjectTooLarge, "document constructed by $facet is larger than 16 MB");
    // docs was moved from by the last branch, which leaves its content unspecified, so it is
    // cleared before the single result goes in.
    docs.clear();
    docs.push_back(std::move(out));
  }
};

struct UnionWithStage : Stage {
  // Empty when only a pipeline is given; run() then starts the sub-pipeline with no documents.
  std::string coll;
  std::shared_ptr<const Pipeline> sub;
  std::optional<Matcher> head;  // the sub-pipeline's leading $match, tested on stored bytes
  // Accepts a plain string as shorthand for a collection with an empty pipeline. In the object
  // form `coll` may be left out as long as the pipeline has at least one stage.
  explicit UnionWithStage(const Value& v) {
    Array stages;
    if (v.is_string()) {
      coll = v.as_string();
    } else {
      if (!v.is_document())
        fail(codes::FailedToParse, "the $unionWith stage specification must be an object or string");
      for (auto& [k, x] : v.as_document()) {
        if (k == "coll") {
          if (!x.is_string()) fail(codes::FailedToParse, "$unionWith 'coll' must be a string");
          coll = x.as_string();
        } else if (k == "pipeline") {
          if (!x.is_array()) fail(codes::FailedToParse, "$unionWith 'pipeline' must be an array");
          stages = x.as_array();
        } else {
          fail(codes::UnknownField, "BSON field '$unionWith." + k + "' is an unknown field.");
        }
      }
      if (coll.empty() && stages.empty()) fail(codes::FailedToParse, "$unionWith requires 'coll'");
    }
    sub = std::make_shared<const Pipeline>(stages);
    if (const Document* out = sub->output_stage())
      fail(codes::BadValue, out->begin()->first + " can only be the final stage in the pipeline");
    // Built once here and reused by each run(). head is set exactly when leading_match() is not
    // null, which run() relies on when it dereferences that pointer.
    if (const Document* lm = sub->leading_match()) head.emplace(*lm);
  }
  void names(std::vector<std::string>& out) const override {
    if (!coll.empty()) out.push_back(coll);
    stage_names(sub->stages(), out);
  }
  void nested(std::vector<const std::vector<StagePtr>*>& out) const override { out.push_back(&sub->stages()); }
  // Appends the other collection's results after the documents already in docs. Stored documents
  // from env.candidates are preferred; when there is no such source, or it returns nothing, the
  // collection is read through read_foreign.
  void run(Docs& docs, const EvalEnv& env) const override {
    if (!coll.empty() && env.candidates) {
      // Without a leading $match, the empty filter asks for candidates with no condition.
      static const Document none;
      if (auto hits = env.candidates(env.db, coll, head ? *sub->leading_match() : none)) {
        for (auto& d : from_stored(*hits, env)) docs.push_back(std::move(d));
        return;
      }
    }
    Docs other;
    if (!coll.empty()) other = *read_foreign(env, env.db, coll);
    run_stages(sub->stages(), other, env);
    for (auto& d : other) docs.push_back(std::move(d));
  }

 private:
  // The sub-pipeline over stored documents, as an aggregate's own source feeds its pipeline:
  // only those its leading $match keeps (tested on their bytes) are parsed, with only the
  // fields the rest of it reads.
  Docs from_stored(const EvalEnv::IndexHits& hits, const EvalEnv& env) const {
    // When false, every hit is kept and the sub-pipeline applies its own $match. fields_read() and
    // run() get the same flag, so they agree on whether that $match was already done.
    const bool on_bytes = head && hits.trusted;
    // char rather than bool: vector<bool> packs several elements into a byte, so ranges running at
    // the same time could overwrite each other's results.
    std::vector<char> keep(hits.bytes.size(), 1);
    if (on_bytes)
      adaptive_for(hits.bytes.size(), [&](size_t b, size_t e) {
        // Each range checks the deadline once at its start, then through a ticker of its own.
        env.check_deadline();
        DeadlineTicker t(&env);
        for (size_t i = b; i < e; ++i) {
          t.tick();
          keep[i] =
              head->matches_bson(reinterpret_cast<const uint8_t*>(hits.bytes[i].data()), hits.bytes[i].size(), &env);
        }
      });
    // Views into hits, not copies, so hits must stay alive until run() returns. Stored order is
    // kept: flags 1, 0, 1 pick the first and third.
    std::vector<std::string_view> picked;
    for (size_t i = 0; i < hits.bytes.size(); ++i)
      if (keep[i]) picked.push_back(hits.bytes[i]);
    // Null means parse whole documents.
    const std::vector<std::string>* fields = hits.trusted ? sub->fields_read(on_bytes) : nullptr;
    return sub->run(
        picked.size(),
        [&](size_t i) {
          const auto* data = reinterpret_cast<const uint8_t*>(picked[i].data());
          if (fields) return core::from_checked_bson_fields(data, picked[i].size(), *fields, sub->room());
          return LookupStage::parse_hit(picked[i], hits.trusted);
        },
        env, on_bytes);
  }
};

StagePtr make_facet_stage(const Document& desc) { return std::make_shared<FacetStage>(desc); }
StagePtr make_union_with_stage(const Value& v) { return std::make_shared<UnionWithStage>(v); }

}  // namespace docstore::query::stages
