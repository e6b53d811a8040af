// libFuzzer target: BSON validation and the document model round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/value/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    core::Document d = core::from_bson(data, size);
    std::string bytes = core::to_bson_bytes(d);
    core::Document again = core::from_bson(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!(again == d)) std::abort();
  } catch (const core::BsonError&) {
  }
  return 0;
}
