// Handshake and authentication: hello, SASL, buildInfo.
#include "docstore/command_context.h"

#ifndef DOCSTORE_GIT_VERSION
// Used when the build passes no version of its own; buildInfo reports it as gitVersion.
#define DOCSTORE_GIT_VERSION "unknown"
#endif

namespace docstore::cmds {

// ---- Handshake and authentication ------------------------------------------------------------

Array user_mechanisms(const User& u) {
  Array a;
  // An iteration count of 0 marks a mechanism the user has no credentials for, so it is not
  // offered.
  if (u.sha1.iterations > 0) a.push_back(Value("SCRAM-SHA-1"));
  if (u.sha256.iterations > 0) a.push_back(Value("SCRAM-SHA-256"));
  return a;
}

// Both names of the handshake share this reply: legacy_name changes only the name of the primary
// flag.
std::string cmd_hello(Ctx& c, bool legacy_name) {
  Document d;
  d.append("helloOk", true);
  d.append(legacy_name ? "ismaster" : "isWritablePrimary", true);
  d.append("maxBsonObjectSize", wire::kMaxBsonObjectSize);
  d.append("maxMessageSizeBytes", wire::kMaxMessageSize);
  d.append("maxWriteBatchSize", wire::kMaxWriteBatchSize);
  d.append("localTime", core::DateTime{c.st.clock.now_ms()});
  d.append("connectionId", c.s.connection_id);
  // Drivers choose protocol features by this range, so raising the maximum promises behaviour the
  // server must then have.
  d.append("minWireVersion", int32_t{0});
  d.append("maxWireVersion", int32_t{17});
  d.append("readOnly", false);
  if (const Value* m = c.cmd.get("saslSupportedMechs"); m && m->is_string()) {
    const std::string& full = m->as_string();
    // The value has the form "db.user" and is cut at the first dot, so "admin.app.reader" looks up
    // "app.reader". The database part is not used.
    auto dot = full.find('.');
    std::string user = dot == std::string::npos ? full : full.substr(dot + 1);
    // With authentication off or an unknown user the field is left out and the handshake still
    // succeeds.
    if (auto u = c.st.auth ? c.st.users.find(user) : std::nullopt) d.append("saslSupportedMechs", user_mechanisms(*u));
  }
  return ok_reply(std::move(d));
}

// Takes the SASL bytes from either a string or a BSON binary. The raw binary value is a 4-byte
// little-endian length, one subtype byte, then the data.
std::string payload_text(const Value* p) {
  if (!p) fail(9, "missing payload");
  if (p->is_string()) return p->as_string();
  if (p->is_opaque() && p->as_opaque().type() == BSON_TYPE_BINARY) {
    const std::string& raw = p->as_opaque().raw();
    if (raw.size() < 5) fail(9, "bad payload");
    uint32_t len = 0;
    // Goes from the highest byte down: 05 00 00 00 gives 5.
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(raw[static_cast<size_t>(i)]);
    if (raw.size() < 5 + len) fail(9, "bad payload");
    return raw.substr(5, len);
  }
  fail(14, "payload must be binary");
}

// Builds the layout payload_text reads, with subtype 0: "abc" becomes 03 00 00 00, 00, then the
// three letters.
Value binary_payload(const std::string& s) {
  std::string raw;
  uint32_t len = static_cast<uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  raw.push_back('\0');
  raw.append(s);
  return Value(core::Opaque(BSON_TYPE_BINARY, raw));
}

// Dropping the conversation makes a following saslContinue fail with 17, so the client has to
// begin again with saslStart. The client gets the same text whichever step failed.
[[noreturn]] void auth_failed(Ctx& c) {
  c.s.scram.reset();
  spdlog::warn("connection {}: authentication failed", c.s.connection_id);
  fail(18, "Authentication failed.");
}

std::string cmd_sasl_start(Ctx& c) {
  const Value* mech = c.cmd.get("mechanism");
  if (!mech || !mech->is_string()) fail(9, "saslStart needs a mechanism");
  ScramMech m;
  if (mech->as_string() == "SCRAM-SHA-256") m = ScramMech::kSha256;
  else if (mech->as_string() == "SCRAM-SHA-1") m = ScramMech::kSha1;
  else fail(2, "Received authentication for mechanism " + mech->as_string() + " which is unknown or not enabled");
  if (c.db != "admin" && c.db != "$external") {
    // Users live in admin; other databases know none.
    auth_failed(c);
  }
  std::string payload = payload_text(c.cmd.get("payload"));
  // Replaces a conversation already under way on this connection, so a repeated saslStart begins
  // afresh.
  c.s.scram = std::make_unique<ScramConversation>(m, c.st.users);
  auto first = c.s.scram->start(payload);
  if (!first) auth_failed(c);
  c.s.conversation_id = 1;
  Document d;
  d.append("conversationId", int32_t{1});
  d.append("done", false);
  d.append("payload", binary_payload(*first));
  return ok_reply(std::move(d));
}

std::string cmd_sasl_continue(Ctx& c) {
  if (!c.s.scram) fail(17, "No SASL session state found");
  std::string payload = payload_text(c.cmd.get("payload"));
  if (c.s.scram->authenticated()) {
    // The empty final exchange of clients that did not skip it.
    c.s.authenticated = true;
    c.s.user = c.s.scram->user();
    c.s.scram.reset();
    Document d;
    d.append("conversationId", int32_t{1});
    d.append("done", true);
    d.append("payload", binary_payload(""));
    return ok_reply(std::move(d));
  }
  auto final_msg = c.s.scram->finish(payload);
  if (!final_msg) auth_failed(c);
  c.s.authenticated = true;
  // The user name has to be taken before scram is reset below, which destroys the conversation
  // that holds it.
  c.s.user = c.s.scram->user();
  Document d;
  d.append("conversationId", int32_t{1});
  d.append("done", true);
  d.append("payload", binary_payload(*final_msg));
  c.s.scram.reset();
  return ok_reply(std::move(d));
}

std::string cmd_build_info(Ctx& c) {
  Document d;
  d.append("version", "6.0.0");
  d.append("gitVersion", DOCSTORE_GIT_VERSION);
  // Has to agree with the version string above and with the one serverStatus reports.
  d.append("versionArray", Array{Value(int32_t{6}), Value(int32_t{0}), Value(int32_t{0}), Value(int32_t{0})});
  d.append("bits", int32_t{64});
  d.append("debug", false);
  d.append("maxBsonObjectSize", wire::kMaxBsonObjectSize);
  d.append("storageEngines", Array{Value("docstore")});
  return ok_reply(std::move(d));
}

}  // namespace docstore::cmds
