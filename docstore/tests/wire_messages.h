/*
 * Builds raw request bytes so tests can hand the wire parser well-formed messages or messages they
 * have damaged themselves. put32 writes the little-endian integers, op_msg frames a body and
 * optional document sequences, and doc turns a core document into BSON.
 */
#pragma once
// Request bytes for the in-process tests: OP_MSG frames and BSON documents.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/value/value.h"
#include "docstore/crc32c.h"

namespace docstore::testing {

inline void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string op_msg(uint32_t flags, const std::string& body,
                          const std::vector<std::pair<std::string, std::vector<std::string>>>& seqs = {},
                          bool checksum = false) {
  std::string m(16, '\0');
  put32(m, flags | (checksum ? 1u : 0u));
  m.push_back('\0');
  m += body;
  for (auto& [id, docs] : seqs) {
    m.push_back('\1');
    // The size counts its own four bytes and the identifier's NUL: "documents" gives 4 + 9 + 1 =
    // 14 before its documents.
    size_t size = 4 + id.size() + 1;
    for (auto& d : docs) size += d.size();
    put32(m, static_cast<uint32_t>(size));
    m += id;
    m.push_back('\0');
    for (auto& d : docs) m += d;
  }
  // The length must include the checksum before the checksum is computed, since the header is
  // covered by it.
  uint32_t len = static_cast<uint32_t>(m.size() + (checksum ? 4 : 0));
  std::string h;
  put32(h, len);
  put32(h, 7);
  put32(h, 0);
  put32(h, 2013);
  m.replace(0, 16, h);
  if (checksum) put32(m, crc32c(m.data(), m.size()));
  return m;
}

inline std::string doc(const core::Document& d) { return core::to_bson_bytes(d); }

}  // namespace docstore::testing
