#pragma once
// Message framing of the wire protocol: parsing requests (OP_QUERY, OP_MSG) and building replies
// (OP_REPLY, OP_MSG). Parsing never trusts a length it has not checked against the bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace docstore::wire {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpUpdate = 2001;
constexpr int32_t kOpInsert = 2002;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpGetMore = 2005;
constexpr int32_t kOpDelete = 2006;
constexpr int32_t kOpKillCursors = 2007;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;

constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
constexpr int32_t kMaxMessageSize = 48000000;
constexpr int32_t kMaxWriteBatchSize = 100000;

struct Header {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

Header read_header(const uint8_t* p);

// A document sequence (OP_MSG kind 1): raw document bytes under one identifier.
struct Sequence {
  std::string identifier;
  std::vector<std::string_view> docs;
};

// One request; views point into the message buffer, which must outlive it.
struct Request {
  Header header;
  bool legacy_query = false;  // OP_QUERY: reply with OP_REPLY
  std::string query_ns;       // OP_QUERY full collection name
  bool more_to_come = false;
  std::string_view body;  // the command document (OP_QUERY: possibly wrapped in $query)
  std::vector<Sequence> sequences;
};

enum class ParseStatus {
  kOk,
  kClose,  // protocol violation: close the connection
};

// Parses a complete message (header included). On kClose, why says what was wrong. Document
// contents are not validated here (only their length framing); the command layer validates.
ParseStatus parse(std::string_view msg, Request& out, std::string& why);

// Replies. body is one BSON document.
std::string op_msg_reply(int32_t request_id, int32_t response_to, std::string_view body);
std::string op_reply(int32_t request_id, int32_t response_to, std::string_view body, bool query_failure);
// The bytes of those replies before their body, for sending the body where it lies.
std::string op_msg_prefix(int32_t request_id, int32_t response_to, size_t body_size);
std::string op_reply_prefix(int32_t request_id, int32_t response_to, size_t body_size, bool query_failure);

}  // namespace docstore::wire
