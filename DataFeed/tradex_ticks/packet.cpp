// The vendor's 196-byte market packet: little-endian signed fields, packed.
#include <cstring>

#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

namespace {

template <class T>
T read_le(const unsigned char* p) {
  // Assembled byte by byte, so the host's byte order and alignment do not matter.
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); i++) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  T v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

int32_t i32(const unsigned char* p, size_t offset) { return read_le<int32_t>(p + offset); }

// Stored as the vendor's Python client would store an int: Int32 when it fits.
core::Value integer(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return core::Value(static_cast<int32_t>(v));
  return core::Value(v);
}

double hundredths(int32_t v) { return static_cast<double>(v) / 100.0; }

}  // namespace

std::string seconds_to_datetime(int64_t seconds) {
  int64_t s = ((seconds % 86400) + 86400) % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  return buf;
}

std::optional<core::Document> parse_market_packet(std::string_view data) {
  if (data.size() < kPacketSize) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  core::Document result;
  result.reserve(21);  // the 20 fields and the _id the batch adds: the records are many, held long
  result.append("TCode", core::Value(static_cast<int32_t>(read_le<int16_t>(p + 0))));
  result.append("Exchange", core::Value(static_cast<int32_t>(read_le<int16_t>(p + 2))));
  result.append("Token", core::Value(i32(p, 4)));
  result.append("LTP", core::Value(hundredths(i32(p, 8))));
  result.append("LTQ", core::Value(i32(p, 12)));
  result.append("ATP", core::Value(hundredths(i32(p, 16))));
  result.append("Volume", core::Value(i32(p, 20)));
  result.append("TotalBuyQty", integer(read_le<int64_t>(p + 24)));
  result.append("TotalSellQty", integer(read_le<int64_t>(p + 32)));
  result.append("Open", core::Value(hundredths(i32(p, 40))));
  result.append("High", core::Value(hundredths(i32(p, 44))));
  result.append("Low", core::Value(hundredths(i32(p, 48))));
  result.append("Close", core::Value(hundredths(i32(p, 52))));
  result.append("LTT", core::Value(seconds_to_datetime(i32(p, 56))));
  result.append("OI", core::Value(i32(p, 60)));
  result.append("HOI", core::Value(i32(p, 64)));
  result.append("LOI", core::Value(i32(p, 68)));
  result.append("LUT", core::Value(seconds_to_datetime(i32(p, 72))));
  result.append("BuyDepths", core::Value(hundredths(i32(p, 80))));
  result.append("SellDepths", core::Value(hundredths(i32(p, 140))));
  return result;
}

}  // namespace tradex_ticks
