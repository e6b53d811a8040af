#pragma once
// Input formats of the fuzz targets, shared by the targets and the seed writer.
//
// docstore_fuzz_message: one control byte, then wire messages back to back, as one connection
// would receive them. Each message is as long as its length field says when that fits in what is
// left; otherwise it takes the rest. Control bits let the fuzzer reach the paths behind the
// length and checksum checks, which random bytes almost never pass.
//
// docstore_fuzz_query: one byte choosing what the BSON document after it is compiled as (a
// filter, an update, a pipeline whose stages are the document's values, or a find projection:
// {q: filter, p: projection}, or the projection alone), its high bit whether expressions are
// parsed with variables checked, as a command parses them.
//
// docstore_fuzz_paths: one byte choosing the operation (PathOp), one byte r repeating the path's
// text 1 + 16 r times (joined by dots), the path's text up to a NUL byte, then optionally the
// operand as a BSON document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace docstore::fuzz {

constexpr uint8_t kFixLength = 1;    // the last message's length field is set to its size
constexpr uint8_t kFixChecksum = 2;  // an OP_MSG with checksumPresent gets its right CRC-32C
constexpr size_t kMaxMessages = 16;

enum class QueryMode : uint8_t { kFilter = 0, kUpdate = 1, kPipeline = 2, kProjection = 3 };
constexpr uint8_t kQueryModes = 4;

enum class PathOp : uint8_t {
  kSet,
  kInc,
  kUnset,
  kPush,
  kUpsert,
  kRename,
  kFindAndModify,
  kProjection,
  kPositional,
  kProject,
  kSort,
  kFilter
};
constexpr uint8_t kPathOps = 12;

inline uint32_t rd32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

inline void wr32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Splits the bytes after the control byte into messages (at most kMaxMessages).
inline std::vector<std::string> split_messages(std::string_view rest, uint8_t control) {
  std::vector<std::string> out;
  while (!rest.empty() && out.size() < kMaxMessages) {
    size_t take = rest.size();
    bool last = true;
    if (rest.size() >= 4) {
      uint32_t len = rd32(rest.data());
      if (len >= 16 && len <= rest.size()) {
        take = len;
        last = len == rest.size();
      }
    }
    std::string m(rest.substr(0, take));
    rest.remove_prefix(take);
    if (last && (control & kFixLength) && m.size() >= 4) wr32(m.data(), static_cast<uint32_t>(m.size()));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace docstore::fuzz
