/*
 * Turns client text into one printable log line and limits how many such lines a connection may
 * write. log_safe walks the text, copying each sequence utf8_len accepts and writing any other
 * byte as \xNN. LogBudget is a token bucket: allow() refills by elapsed time, then spends a token
 * or counts a refusal, which skipped() hands over and clears.
 */
#include "docstore/log_text.h"

#include <algorithm>

namespace docstore {

namespace {

// Length of the well-formed UTF-8 sequence at p (at most n bytes), 0 when there is none.
size_t utf8_len(const unsigned char* p, size_t n) {
  // Reads p[0] before looking at n, so the caller must have at least one byte left.
  const unsigned char c = p[0];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below
  // 0x800, and F4 90 80 80 to 0x110000.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  // Line and paragraph separators end lines in some viewers.
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x80 && cp < 0xA0)) return 0;
  return len;
}

}  // namespace

std::string log_safe(std::string_view text, size_t max) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max) + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  // max is compared with the escaped output before each piece, so at max - 1 bytes an escape still
  // adds its 4.
  for (; i < text.size() && out.size() < max;) {
    const unsigned char c = p[i];
    // A backslash is escaped too, so text that spells out \x0a cannot pass for an escaped newline.
    size_t len = c >= 0x20 && c != 0x7F && c != '\\' ? utf8_len(p + i, text.size() - i) : 0;
    if (len == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  if (i < text.size()) out += "...";
  return out;
}

bool LogBudget::allow(std::chrono::steady_clock::time_point now) {
  if (tokens_ < kBurst) {
    const auto steps = (now - refilled_) / kRefill;
    if (steps > 0) {
      tokens_ = static_cast<int>(std::min<int64_t>(kBurst, tokens_ + static_cast<int64_t>(steps)));
      // Advances by whole steps only: after 2500 ms, two tokens are added and the other 500 ms
      // count towards the next.
      refilled_ += steps * kRefill;
    }
  }
  if (tokens_ == 0) {
    ++skipped_;
    return false;
  }
  // A full bucket earns nothing, so the refill clock starts at the first line spent; otherwise
  // idle time would be credited later.
  if (tokens_ == kBurst) refilled_ = now;
  --tokens_;
  return true;
}

uint64_t LogBudget::skipped() {
  uint64_t n = skipped_;
  skipped_ = 0;
  return n;
}

}  // namespace docstore
