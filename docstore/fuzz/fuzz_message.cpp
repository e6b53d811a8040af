// libFuzzer target: one wire message through framing, validation and the commands, against an
// in-memory store without authentication.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docstore/commands.h"
#include "docstore/wire.h"

namespace {

docstore::ServerState& state() {
  static docstore::Store store([] {
    docstore::Store::Options o;
    o.memory = true;
    return o;
  }());
  static docstore::ServerState st;
  st.store = &store;
  st.auth = false;
  st.test_commands = false;  // no fail points or sleeps
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string msg(reinterpret_cast<const char*>(data), size);
  // Let the input stand for any message: its length field is made to fit.
  if (msg.size() >= 16) {
    uint32_t n = static_cast<uint32_t>(msg.size());
    for (int i = 0; i < 4; ++i) msg[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  docstore::wire::Request req;
  std::string why;
  if (docstore::wire::parse(msg, req, why) != docstore::wire::ParseStatus::kOk) return 0;
  docstore::Session session;
  docstore::run_request(state(), session, req);
  return 0;
}
