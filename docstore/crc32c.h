#pragma once
// CRC-32C (Castagnoli), as used by OP_MSG checksums and the journal's records.
#include <cstddef>
#include <cstdint>

namespace docstore {

uint32_t crc32c(const void* data, size_t len, uint32_t crc = 0);

}  // namespace docstore
