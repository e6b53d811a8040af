/*
 * Builds complete wire messages in memory from documents already encoded as BSON. Both builders
 * reserve 16 zero bytes for the header, append the payload, and write the length and opcode once
 * the final size is known.
 */
#pragma once
// Wire messages built from document bytes, for seeds and tests.
#include <cstdint>
#include <string>
#include <vector>

#include "docstore/crc32c.h"
#include "docstore/fuzz/fuzz_input.h"
#include "docstore/wire.h"

namespace docstore::fuzz {

inline void put32(std::string& s, uint32_t v) {
  char b[4];
  wr32(b, v);
  s.append(b, 4);
}

struct Seq {
  std::string id;
  std::vector<std::string> docs;
};

// An OP_MSG with a kind-0 body and kind-1 sequences; flags bit 0 appends the right checksum.
inline std::string op_msg(uint32_t flags, const std::string& body, const std::vector<Seq>& seqs = {},
                          int32_t request_id = 1) {
  std::string m(16, '\0');
  put32(m, flags);
  m.push_back('\0');
  m += body;
  for (const auto& s : seqs) {
    std::string sec;
    for (const auto& d : s.docs) sec += d;
    m.push_back('\1');
    // The section's size counts its own four bytes, the id with its NUL, and the documents: an id
    // of "documents" with 30 bytes of BSON gives 4 + 9 + 1 + 30 = 44.
    put32(m, static_cast<uint32_t>(4 + s.id.size() + 1 + sec.size()));
    m += s.id;
    m.push_back('\0');
    m += sec;
  }
  // Room for the checksum is made before the length is written, so the length includes it; the CRC
  // comes last because it covers the filled-in header.
  if (flags & 1u) m.append(4, '\0');
  wr32(m.data(), static_cast<uint32_t>(m.size()));
  wr32(m.data() + 4, static_cast<uint32_t>(request_id));
  wr32(m.data() + 12, static_cast<uint32_t>(docstore::wire::kOpMsg));
  if (flags & 1u) wr32(m.data() + m.size() - 4, docstore::crc32c(m.data(), m.size() - 4));
  return m;
}

inline std::string op_query(const std::string& ns, const std::string& body) {
  std::string m(16, '\0');
  put32(m, 0);  // flags
  m += ns;
  m.push_back('\0');
  put32(m, 0);                          // numberToSkip
  put32(m, static_cast<uint32_t>(-1));  // numberToReturn
  m += body;
  wr32(m.data(), static_cast<uint32_t>(m.size()));
  wr32(m.data() + 12, static_cast<uint32_t>(docstore::wire::kOpQuery));
  return m;
}

}  // namespace docstore::fuzz
