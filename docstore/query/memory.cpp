/*
 * Computes the BSON size of documents and values without encoding them, and turns a stage's
 * overrun into the error that fits its kind. The two held_bytes() overloads call each other to
 * walk nested data, and add_all() feeds their sums into the shared atomic count, where add() calls
 * exceeded() once the total passes the limit.
 */
#include "docstore/query/memory.h"

#include "docstore/query/error.h"
#include "docstore/query/parallel.h"

namespace docstore::query {

namespace {
// The digits of an array index, as its element name.
size_t index_digits(size_t i) {
  // Starts at 1 because index 0 still has one digit; 100 is divided twice, to 10 and to 1, which
  // gives 3.
  size_t n = 1;
  for (; i >= 10; i /= 10) ++n;
  return n;
}
}  // namespace

size_t held_bytes(const core::Document& d) {
  size_t n = 5;  // length and terminator
  // The 2 stands for the type byte and the zero that ends the name. {a: 1} with an Int32 counts 5
  // + 2 + 1 + 4 = 12.
  for (const auto& [k, v] : d) n += 2 + k.size() + held_bytes(v);
  return n;
}

size_t held_bytes(const core::Value& v) {
  using T = core::Value::Type;
  switch (v.type()) {
    case T::Null:
      return 0;
    case T::Bool:
      return 1;
    case T::Int32:
      return 4;
    case T::Int64:
    case T::Double:
    case T::DateTime:
      return 8;
    case T::String:
      return 5 + v.as_string().size();
    case T::ObjectId:
      return 12;
    case T::Array: {
      const auto& a = v.as_array();
      size_t n = 5;
      // BSON stores an array as a document whose names are the decimal indexes, so later elements
      // cost more: the name "10" takes a byte more than "9".
      for (size_t i = 0; i < a.size(); ++i) n += 2 + index_digits(i) + held_bytes(a[i]);
      return n;
    }
    case T::Document:
      return held_bytes(v.as_document());
    case T::Opaque:
      return v.as_opaque().raw().size();
  }
  return 0;
}

void StageMemory::add_all(const std::vector<core::Document>& docs) {
  // Each range is summed locally and added once, which keeps threads off the shared counter. The
  // limit is therefore tested per range, not per document.
  adaptive_for(docs.size(), [&](size_t b, size_t e) {
    size_t n = 0;
    for (size_t i = b; i < e; ++i) n += held_bytes(docs[i]);
    add(n);
  });
}

void StageMemory::exceeded(size_t used) const {
  const std::string limit = std::to_string(limit_);
  switch (kind_) {
    case Kind::Sort:
      throw Error(codes::QueryExceededMemoryLimitNoDiskUseAllowed,
                  "Sort exceeded memory limit of " + limit + " bytes, but did not opt in to external sorting.");
    case Kind::FindSort:
      throw Error(codes::QueryExceededMemoryLimitNoDiskUseAllowed,
                  "Executor error during find command :: caused by :: Sort exceeded memory limit of " + limit +
                      " bytes, but did not opt in to external sorting.");
    case Kind::Group:
      throw Error(
          codes::QueryExceededMemoryLimitNoDiskUseAllowed,
          "Exceeded memory limit for $group, but didn't allow external sort. Pass allowDiskUse:true to opt in.");
    case Kind::Facet:
      throw Error(codes::FacetTooLarge, "document constructed by $facet is " + std::to_string(used) +
                                            " bytes, which exceeds the limit of " + limit + " bytes");
    case Kind::Lookup:
      throw Error(codes::LookupTooLarge, "Total size of documents in " + std::string(from_) +
                                             " matching pipeline's $lookup stage exceeds " + limit + " bytes");
  }
  // Ends the function for a kind outside the cases above, as a [[noreturn]] function must not
  // return.
  throw Error(codes::ExceededMemoryLimit, "exceeded memory limit of " + limit + " bytes");
}

}  // namespace docstore::query
