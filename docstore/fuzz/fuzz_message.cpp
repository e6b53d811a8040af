// libFuzzer target: the bytes one connection receives, through framing (OP_MSG sections, kind-1
// sequences, checksums, OP_QUERY), BSON validation and the commands, against a fresh in-memory
// store without authentication. Every reply must be a valid document; errors are fine.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/value/value.h"
#include "docstore/commands.h"
#include "docstore/crc32c.h"
#include "docstore/fuzz/fuzz_input.h"
#include "docstore/wire.h"

namespace {

void fix_checksum(std::string& m) {
  if (m.size() < 24 || static_cast<int32_t>(docstore::fuzz::rd32(m.data() + 12)) != docstore::wire::kOpMsg) return;
  if ((docstore::fuzz::rd32(m.data() + 16) & 1u) == 0) return;
  docstore::fuzz::wr32(m.data() + m.size() - 4, docstore::crc32c(m.data(), m.size() - 4));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // every failing command would log a line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  auto msgs =
      docstore::fuzz::split_messages(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), control);

  // One connection's worth of state, so that each input replays the same way.
  docstore::Store::Options o;
  o.memory = true;
  docstore::Store store(o);
  docstore::ServerState st;
  st.store = &store;
  st.auth = false;
  st.test_commands = false;  // no fail points or sleeps
  docstore::Session session;
  session.connection_id = 1;

  for (auto& m : msgs) {
    if (control & docstore::fuzz::kFixChecksum) fix_checksum(m);
    docstore::wire::Request req;
    std::string why;
    if (docstore::wire::parse(m, req, why) != docstore::wire::ParseStatus::kOk) return 0;
    docstore::Outcome out = docstore::run_request(st, session, req);
    if (out.close) return 0;
    if (out.reply.empty()) continue;
    try {
      core::from_bson(reinterpret_cast<const uint8_t*>(out.reply.data()), out.reply.size());
    } catch (const core::BsonError& e) {
      std::fprintf(stderr, "reply is not a valid document: %s\n", e.what());
      std::abort();
    }
    std::string framed = req.legacy_query ? docstore::wire::op_reply(2, req.header.request_id, out.reply, false)
                                          : docstore::wire::op_msg_reply(2, req.header.request_id, out.reply);
    if (docstore::fuzz::rd32(framed.data()) != framed.size()) std::abort();
  }
  return 0;
}
