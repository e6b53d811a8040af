#pragma once
// Replacing a whole collection so that readers never find it missing or half filled: the
// documents go into a loading collection of this process's own (one ordered insert_many), which
// is then renamed over the target. Two loaders at once each leave a complete collection.
#include <string>
#include <vector>

#include "core/mongo/mongo.h"

namespace core::mongo {

// Replaces db.<target> with docs (an empty list leaves an empty collection; callers that need
// rows check first). Throws the store's errors; the old collection then stays as it was and the
// loading collection is dropped.
void replace_collection(const Database& db, const std::string& target, const std::vector<core::Document>& docs);

}  // namespace core::mongo
