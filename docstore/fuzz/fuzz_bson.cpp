// libFuzzer target: BSON validation and decoding (what every incoming document goes through),
// the document model's round trip, and the Extended JSON forms of whatever decodes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/value/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::Document d;
  try {
    d = core::from_bson(data, size);
  } catch (const core::BsonError&) {
    return 0;  // rejected: what the server answers with InvalidBSON
  }
  // Whatever was accepted encodes again and decodes to the same values.
  std::string bytes = core::to_bson_bytes(d);
  core::Document again;
  try {
    again = core::from_bson(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  } catch (const core::BsonError& e) {
    std::fprintf(stderr, "re-encoded document does not decode: %s\n", e.what());
    std::abort();
  }
  if (!(again == d)) {
    std::fprintf(stderr, "round trip changed the document\n");
    std::abort();
  }
  // Extended JSON: keys such as "$numberInt" make the text ambiguous, so only no crash is asked.
  // Writing may refuse too (libbson will not write a regex pattern that is not UTF-8).
  try {
    core::from_json(core::to_canonical_json(d));
    core::from_json(core::to_relaxed_json(d));
  } catch (const core::BsonError&) {
  }
  return 0;
}
