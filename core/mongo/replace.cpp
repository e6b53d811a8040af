#include "core/mongo/replace.h"

#include <unistd.h>

#include <atomic>

namespace core::mongo {

void replace_collection(const Database& db, const std::string& target, const std::vector<core::Document>& docs) {
  static std::atomic<int> serial{0};
  const std::string loading = target + "_loading_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
  auto coll = db.collection(loading);
  coll.drop();
  try {
    if (docs.empty()) db.create_collection(loading);
    else coll.insert_many(docs, true);
    Database admin = db.client().database("admin");
    admin.run_command(core::Document{
        {"renameCollection", db.name() + "." + loading}, {"to", db.name() + "." + target}, {"dropTarget", true}});
  } catch (...) {
    try {
      coll.drop();
    } catch (...) {
      // The loading collection stays behind; the next load of this process uses another name.
    }
    throw;
  }
}

}  // namespace core::mongo
