/*
 * Turns request bytes into a Request and builds the leading bytes of replies. parse checks the
 * header and then takes either the OP_QUERY path or the OP_MSG path, where sections are read in a
 * loop. A cursor moves towards an end pointer, and each length is checked against the bytes left
 * before the cursor passes it. The first violation fills why and returns kClose, possibly with out
 * partly filled.
 */
#include "docstore/wire.h"

#include <bson/bson.h>

#include <cstring>

#include "docstore/crc32c.h"

namespace docstore::wire {
namespace {

// Assembling the value byte by byte gives little-endian order on any host and needs no alignment.
// The shifts are done unsigned so that a high top byte does not shift into a sign bit.
int32_t rd32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

void wr32(std::string& s, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  char b[4] = {char(u & 0xFF), char((u >> 8) & 0xFF), char((u >> 16) & 0xFF), char((u >> 24) & 0xFF)};
  s.append(b, 4);
}

void wr64(std::string& s, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) s.push_back(char((u >> (8 * i)) & 0xFF));
}

// Length of the document starting at p (at most avail bytes), or -1 when it does not fit.
int64_t doc_len(const uint8_t* p, size_t avail) {
  // Five bytes is the smallest BSON document: the four length bytes and the closing NUL.
  if (avail < 5) return -1;
  int32_t len = rd32(p);
  // The test against 5 comes first and also stops negative lengths, which would turn into huge
  // values in the cast to size_t.
  if (len < 5 || static_cast<size_t>(len) > avail) return -1;
  return len;
}

// Reads a NUL-terminated string within [p, end); returns its length or -1.
int64_t cstr_len(const uint8_t* p, const uint8_t* end) {
  const void* z = std::memchr(p, 0, static_cast<size_t>(end - p));
  if (!z) return -1;
  return static_cast<const uint8_t*>(z) - p;
}

// The rest of an OP_QUERY after its header: the namespace and the query document.
ParseStatus parse_op_query(const uint8_t* p, const uint8_t* end, Request& out, std::string& why) {
  if (end - p < 4) {
    why = "short OP_QUERY";
    return ParseStatus::kClose;
  }
  p += 4;  // flags
  int64_t nl = cstr_len(p, end);
  if (nl < 0) {
    why = "bad namespace";
    return ParseStatus::kClose;
  }
  // Names from the framing reach catalogs and replies as strings: UTF-8 like every document.
  if (!bson_utf8_validate(reinterpret_cast<const char*>(p), static_cast<size_t>(nl), false)) {
    why = "namespace is not UTF-8";
    return ParseStatus::kClose;
  }
  out.query_ns.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(nl));
  p += nl + 1;
  if (end - p < 8) {
    why = "short OP_QUERY";
    return ParseStatus::kClose;
  }
  p += 8;  // numberToSkip, numberToReturn
  int64_t dl = doc_len(p, static_cast<size_t>(end - p));
  if (dl < 0) {
    why = "bad query document";
    return ParseStatus::kClose;
  }
  // The body stays a view into the message buffer, while the namespace above is copied.
  out.body = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(dl));
  p += dl;
  if (p != end) {  // optional returnFieldsSelector
    int64_t fl = doc_len(p, static_cast<size_t>(end - p));
    // The selector is only checked, not kept. It must end exactly at the end of the message, so
    // further bytes after it close the connection.
    if (fl < 0 || p + fl != end) {
      why = "trailing bytes";
      return ParseStatus::kClose;
    }
  }
  out.legacy_query = true;
  return ParseStatus::kOk;
}

// One document sequence section of an OP_MSG (p past its kind byte, then past the section).
ParseStatus parse_sequence(const uint8_t*& p, const uint8_t* end, Request& out, std::string& why) {
  if (end - p < 4) {
    why = "short sequence";
    return ParseStatus::kClose;
  }
  int32_t size = rd32(p);
  // The size includes its own four bytes, so the minimum of 5 is an empty identifier's NUL and no
  // documents. For the same reason send is taken from p before p steps over the size.
  if (size < 5 || size > end - p) {
    why = "bad sequence size";
    return ParseStatus::kClose;
  }
  const uint8_t* send = p + size;
  p += 4;
  int64_t nl = cstr_len(p, send);
  if (nl < 0) {
    why = "bad sequence identifier";
    return ParseStatus::kClose;
  }
  if (!bson_utf8_validate(reinterpret_cast<const char*>(p), static_cast<size_t>(nl), false)) {
    why = "sequence identifier is not UTF-8";
    return ParseStatus::kClose;
  }
  Sequence seq;
  seq.identifier.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(nl));
  p += nl + 1;
  while (p < send) {
    // Documents are measured against the section's end, not the message's, so one cannot run into
    // the next section.
    int64_t dl = doc_len(p, static_cast<size_t>(send - p));
    if (dl < 0) {
      why = "bad sequence document";
      return ParseStatus::kClose;
    }
    seq.docs.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(dl));
    p += dl;
  }
  // The sequence is added only once all its documents fit, so a failure leaves no half-read
  // sequence in out.
  out.sequences.push_back(std::move(seq));
  return ParseStatus::kOk;
}

}  // namespace

// The caller must supply at least 16 readable bytes; nothing is checked here.
Header read_header(const uint8_t* p) { return Header{rd32(p), rd32(p + 4), rd32(p + 8), rd32(p + 12)}; }

// Pass a fresh Request: out is not cleared, sequences are appended to it, and legacy_query is set
// but not unset.
ParseStatus parse(std::string_view msg, Request& out, std::string& why) {
  const auto* base = reinterpret_cast<const uint8_t*>(msg.data());
  if (msg.size() < 16) {
    why = "short message";
    return ParseStatus::kClose;
  }
  out.header = read_header(base);
  // A negative length becomes a huge size_t here and so fails the comparison too.
  if (static_cast<size_t>(out.header.length) != msg.size()) {
    why = "length mismatch";
    return ParseStatus::kClose;
  }
  const uint8_t* p = base + 16;
  const uint8_t* end = base + msg.size();

  if (out.header.op_code == kOpQuery) return parse_op_query(p, end, out, why);

  if (out.header.op_code != kOpMsg) {
    why = "unsupported opcode";
    return ParseStatus::kClose;
  }
  if (end - p < 4) {
    why = "short OP_MSG";
    return ParseStatus::kClose;
  }
  uint32_t flags = static_cast<uint32_t>(rd32(p));
  p += 4;
  constexpr uint32_t kChecksum = 1u << 0, kMoreToCome = 1u << 1, kExhaust = 1u << 16;
  // Only the low 16 bits are required bits. Bit 4 survives the mask and closes the connection,
  // while bit 16 is masked out and ignored.
  if (flags & 0xFFFFu & ~(kChecksum | kMoreToCome)) {
    why = "unknown required flag";
    return ParseStatus::kClose;
  }
  (void)kExhaust;
  if (flags & kChecksum) {
    if (end - p < 4) {
      why = "missing checksum";
      return ParseStatus::kClose;
    }
    // Moving end back keeps the checksum out of the section loop. The sum covers everything before
    // it, header included.
    end -= 4;
    uint32_t want = static_cast<uint32_t>(rd32(end));
    if (crc32c(base, static_cast<size_t>(end - base)) != want) {
      why = "checksum mismatch";
      return ParseStatus::kClose;
    }
  }
  out.more_to_come = (flags & kMoreToCome) != 0;
  bool have_body = false;
  // Sections may come in any order, so the body can follow the sequences; that is why its presence
  // is checked only after the loop.
  while (p < end) {
    uint8_t kind = *p++;
    if (kind == 0) {
      if (have_body) {
        why = "two body sections";
        return ParseStatus::kClose;
      }
      int64_t dl = doc_len(p, static_cast<size_t>(end - p));
      if (dl < 0) {
        why = "bad body length";
        return ParseStatus::kClose;
      }
      out.body = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(dl));
      p += dl;
      have_body = true;
    } else if (kind == 1) {
      if (ParseStatus st = parse_sequence(p, end, out, why); st != ParseStatus::kOk) return st;
    } else {
      why = "unknown section kind";
      return ParseStatus::kClose;
    }
  }
  if (!have_body) {
    why = "no body section";
    return ParseStatus::kClose;
  }
  return ParseStatus::kOk;
}

std::string op_msg_prefix(int32_t request_id, int32_t response_to, size_t body_size) {
  std::string s;
  s.reserve(21);
  // 21 is the 16-byte header, 4 bytes of flags and the kind byte 0 of the body section. A 100-byte
  // body gives a length of 121.
  wr32(s, static_cast<int32_t>(21 + body_size));
  wr32(s, request_id);
  wr32(s, response_to);
  wr32(s, kOpMsg);
  wr32(s, 0);
  s.push_back('\0');
  return s;
}

std::string op_reply_prefix(int32_t request_id, int32_t response_to, size_t body_size, bool query_failure) {
  std::string s;
  s.reserve(36);
  // 36 is the 16-byte header plus flags (4), cursor id (8), starting position (4) and document
  // count (4). The count is fixed at 1, so body must be a single document.
  wr32(s, static_cast<int32_t>(36 + body_size));
  wr32(s, request_id);
  wr32(s, response_to);
  wr32(s, kOpReply);
  wr32(s, query_failure ? 2 : 0);
  wr64(s, 0);
  wr32(s, 0);
  wr32(s, 1);
  return s;
}

std::string op_msg_reply(int32_t request_id, int32_t response_to, std::string_view body) {
  std::string s = op_msg_prefix(request_id, response_to, body.size());
  s.append(body);
  return s;
}

std::string op_reply(int32_t request_id, int32_t response_to, std::string_view body, bool query_failure) {
  std::string s = op_reply_prefix(request_id, response_to, body.size(), query_failure);
  s.append(body);
  return s;
}

}  // namespace docstore::wire
