/*
 * Carries one client request from wire message to encoded reply, and keeps open cursors between
 * requests. run_request builds the command document, settles the database name, lets a fail point
 * act first when test commands are on, then calls dispatch, which checks authentication and the
 * command table before running the handler. Failures in these steps travel as exceptions and
 * become error replies in the catch blocks of run_request. CursorManager guards its map with one
 * mutex and hands cursors out by ownership, so a cursor taken must be put back to remain usable.
 * load_catalog_users fills the user store from stored documents.
 */
#include "docstore/commands.h"

#include <bson/bson.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "docstore/planner.h"
#include "docstore/query/parallel.h"
#include "docstore/query/query.h"

#include "docstore/command_context.h"
#include "docstore/command_table.h"

namespace docstore {

using core::Array;
using core::Document;
using core::Value;

// Gives the codeName text that goes out beside the number, so clients may depend on these strings.
// Codes listed here take precedence; any other is left to the query layer's own table.
std::string code_name(int code) {
  switch (code) {
    case 2:
      return "BadValue";
    case 9:
      return "FailedToParse";
    case 11:
      return "UserNotFound";
    case 13:
      return "Unauthorized";
    case 14:
      return "TypeMismatch";
    case 18:
      return "AuthenticationFailed";
    case 20:
      return "IllegalOperation";
    case 22:
      return "InvalidBSON";
    case 26:
      return "NamespaceNotFound";
    case 43:
      return "CursorNotFound";
    case 48:
      return "NamespaceExists";
    case 51003:
      return "Location51003";
    case 50:
      return "MaxTimeMSExpired";
    case 53:
      return "InvalidIdField";
    case 59:
      return "CommandNotFound";
    case 66:
      return "ImmutableField";
    case 72:
      return "InvalidOptions";
    case 73:
      return "InvalidNamespace";
    case 165:
      return "ViewDepthLimitExceeded";
    case 166:
      return "CommandNotSupportedOnView";
    case 236:
      return "GraphContainsCycle";
    case 11000:
      return "DuplicateKey";
    case 10334:
      return "BSONObjectTooLarge";
    case 14031:
      return "OutOfDiskSpace";
    default:
      return query::code_name_for(code);
  }
}

namespace cmds {

std::string dispatch(Ctx& c) {
  const std::string& n = c.name;
  const CommandEntry* entry = find_command(n);
  // Comes before the unknown-name test, so an unauthenticated client gets 13 for an invented name
  // just as for a real one. With st.auth off, the check is skipped altogether.
  if (c.st.auth && !c.s.authenticated && !(entry && entry->open)) fail(13, "command " + n + " requires authentication");
  // front() needs a non-empty command, which run_request ensures by throwing 59 first. A first
  // field that is not a string passes through to the handler.
  if (entry && entry->names_collection && c.cmd.fields().front().second.is_string())
    refuse_users_collection(c.db, c.cmd.fields().front().second.as_string(), n);
  // A test-only command that may not run gets the same reply as an unknown name: setClock sent to
  // a database other than admin is "no such command" even with test commands enabled.
  if (!entry || (entry->test_only && !(c.st.test_commands && c.db == "admin")))
    fail(59, "no such command: '" + n + "'");
  return entry->handler(c);
}

}  // namespace cmds

using namespace cmds;

void load_catalog_users(ServerState& st) {
  CollPtr coll = st.store->get("admin", kUsersColl);
  if (!coll) return;
  // Every path of the callback returns true, so a malformed user document is passed over and does
  // not end the load.
  coll->snapshot().for_each([&](const DocPtr& sd) {
    Document d = sd->doc();
    const Value* name = d.get("user");
    const Value* creds = d.get("credentials");
    if (!name || !name->is_string() || !creds || !creds->is_document()) return true;
    User u;
    u.name = name->as_string();
    if (auto cr = credential_from(creds->as_document().get("SCRAM-SHA-1"))) u.sha1 = *cr;
    if (auto cr = credential_from(creds->as_document().get("SCRAM-SHA-256"))) u.sha256 = *cr;
    // One credential with a positive iteration count is enough; a user with neither is not added.
    if (u.sha1.iterations > 0 || u.sha256.iterations > 0) st.users.put(std::move(u));
    return true;
  });
}

// ---- Cursors ----------------------------------------------------------------------------------------

int64_t CursorManager::add(std::unique_ptr<Cursor> c) {
  std::lock_guard lk(mu_);
  int64_t id;
  do {
    // The mask clears the sign bit, so ids are never negative. Zero is drawn again because in the
    // wire protocol a cursor id of 0 tells the client that no cursor remains open.
    id = static_cast<int64_t>(rng_() & 0x7FFFFFFFFFFFFFFFull);
  } while (id == 0 || cursors_.count(id));
  c->id = id;
  cursors_.emplace(id, std::move(c));
  return id;
}

// Moves the cursor out of the map, so a second take of the same id gets nullptr until put_back.
// This keeps two getMore calls from advancing one cursor at once, without holding the lock while
// documents are read.
std::unique_ptr<Cursor> CursorManager::take(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end() || !it->second) return nullptr;
  auto c = std::move(it->second);
  cursors_.erase(it);
  return c;
}

void CursorManager::put_back(std::unique_ptr<Cursor> c) {
  std::lock_guard lk(mu_);
  // The id is read before the pointer is moved away. The cursor returns under the id the client
  // already holds, with last_used as the caller left it.
  int64_t id = c->id;
  cursors_.emplace(id, std::move(c));
}

bool CursorManager::kill(int64_t id, const std::string& ns, const std::string& user) {
  std::unique_ptr<Cursor> dead;  // freed after the lock
  std::lock_guard lk(mu_);
  auto it = cursors_.find(id);
  // A cursor out for a getMore is not in the map, so killing it then returns false, as for an
  // unknown id or another user's cursor.
  if (it == cursors_.end() || !it->second || it->second->ns != ns || it->second->user != user) return false;
  dead = std::move(it->second);
  cursors_.erase(it);
  return true;
}

void CursorManager::reap(std::chrono::steady_clock::duration idle) {
  auto now = Clock::now();
  // Declared outside the locked block, so the cursors and their documents are freed after the
  // mutex is released and other connections do not wait for it.
  std::vector<std::unique_ptr<Cursor>> dead;
  {
    std::lock_guard lk(mu_);
    for (auto it = cursors_.begin(); it != cursors_.end();) {
      // The comparison is strict: a cursor idle for exactly the limit survives this pass.
      if (!it->second->no_timeout && now - it->second->last_used > idle) {
        dead.push_back(std::move(it->second));
        it = cursors_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

size_t CursorManager::size() {
  std::lock_guard lk(mu_);
  return cursors_.size();
}

// ---- Requests ---------------------------------------------------------------------------------------

namespace {

// One line per failed command, the client's text escaped, within the connection's budget.
void log_failure(Session& s, spdlog::level::level_enum level, const std::string& name, std::string_view why, int code) {
  // Returns before any text is escaped or formatted, so a connection over its budget costs little;
  // the next line let through reports how many were dropped.
  if (!s.log_budget.allow()) return;
  const uint64_t skipped = s.log_budget.skipped();
  if (skipped)
    spdlog::log(level, "connection {}: command {} failed: {} ({}); {} earlier failures not logged", s.connection_id,
                log_safe(name), log_safe(why, 1024), code, skipped);
  else
    spdlog::log(level, "connection {}: command {} failed: {} ({})", s.connection_id, log_safe(name),
                log_safe(why, 1024), code);
}

// The command document of a request: its body (a legacy query unwrapped) with its document
// sequences as array fields.
Document read_command(const wire::Request& req) {
  Document cmd;
  try {
    cmd = core::from_bson(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
  } catch (const core::BsonError& e) {
    throw CommandError{22, std::string("invalid BSON in command: ") + e.what()};
  }
  if (req.legacy_query) {
    // A "$query" document is unwrapped wherever it stands, but a plain "query" only as the first
    // of at most three fields. So {count: "c", query: {...}} stays whole, since its first field is
    // count.
    if (const Value* q = cmd.get("$query"); q && q->is_document()) {
      // Copied out first because q points into cmd; assigning straight from it would overwrite the
      // document being read.
      Document inner = q->as_document();
      cmd = std::move(inner);
    } else if (const Value* q2 = cmd.get("query");
               q2 && q2->is_document() && cmd.size() <= 3 && !cmd.empty() && cmd.fields().front().first == "query") {
      Document inner = q2->as_document();
      cmd = std::move(inner);
    }
  }
  // An insert's documents are stored as their bytes: they are checked here and read by the
  // insert itself only where it needs their fields, so each stands as an empty placeholder.
  const CommandEntry* first = req.sequences.empty() || cmd.empty() ? nullptr : find_command(cmd.fields().front().first);
  const bool insert_docs = first && first->documents_as_bytes;
  for (const auto& seq : req.sequences) {
    // Each sequence is appended to cmd below, so this catches a clash with the body and also two
    // sequences of the same name.
    if (cmd.contains(seq.identifier)) throw CommandError{40413, "Duplicate field name in OP_MSG: " + seq.identifier};
    const bool placeholders = insert_docs && seq.identifier == "documents";
    Array docs;
    docs.reserve(seq.docs.size());
    for (auto dv : seq.docs) {
      try {
        if (placeholders) {
          core::validate_bson(reinterpret_cast<const uint8_t*>(dv.data()), dv.size());
          // One placeholder per document keeps the array as long as the sequence, so positions in
          // both still correspond.
          docs.push_back(Value(Document{}));
        } else {
          docs.push_back(Value(core::from_bson(reinterpret_cast<const uint8_t*>(dv.data()), dv.size())));
        }
      } catch (const core::BsonError& e) {
        throw CommandError{22, std::string("invalid BSON in document sequence: ") + e.what()};
      }
    }
    cmd.append(seq.identifier, Value(std::move(docs)));
  }
  return cmd;
}

// failCommand, decided before the command runs (on its namespace only, when one was given, and
// after the matching commands it lets through): true when it answers for the command (out set);
// `wce` is a write concern error to add to the reply.
bool fail_point_answers(ServerState& st, const std::string& db, const Document& cmd, const std::string& name,
                        Outcome& out, std::string& wce) {
  FailPoint& fp = st.fail_point;
  std::unique_lock lk(fp.mu);
  const Value& target = cmd.fields().front().second;
  // The target is the command's first value, so with fp.ns set, a command whose first value is not
  // a string never matches.
  bool on_ns = fp.ns.empty() || (target.is_string() && fp.ns == db + "." + target.as_string());
  bool hit = fp.active && on_ns && std::find(fp.commands.begin(), fp.commands.end(), name) != fp.commands.end();
  // Only matching commands use up skip, and they do so before times is touched. With skip 2 and
  // times 1, the first two matches pass, the third fires and the fail point turns itself off.
  if (hit && fp.skip > 0) {
    --fp.skip;
    hit = false;
  }
  if (hit) {
    // A negative times is never decremented, so the fail point stays active until it is
    // reconfigured.
    if (fp.times > 0 && --fp.times == 0) fp.active = false;
    int64_t block = fp.block_ms;
    bool close = fp.close_connection;
    int code = fp.error_code;
    std::string labels = fp.error_labels;
    wce = fp.write_concern_error;
    // The settings were copied above so that the lock can go before the sleep; otherwise one
    // blocked command would hold up every other that checks the fail point.
    lk.unlock();
    if (block > 0) std::this_thread::sleep_for(std::chrono::milliseconds(block));
    // Closing wins over an error code. With neither set, the function returns false and the
    // command runs normally after any delay, with wce added to its reply.
    if (close) {
      out.close = true;
      return true;
    }
    if (code) {
      Document d;
      d.append("ok", 0.0);
      d.append("errmsg", "Failing command via 'failCommand' failpoint");
      d.append("code", static_cast<int32_t>(code));
      d.append("codeName", code_name(code));
      if (!labels.empty()) {
        Document l = core::from_bson(reinterpret_cast<const uint8_t*>(labels.data()), labels.size());
        d.append("errorLabels", l.at("l"));
      }
      out.reply = core::to_bson_bytes(d);
      return true;
    }
  }
  return false;
}

}  // namespace

// Shares code 14031 with the StorageFull branch of run_request; the message is what tells the
// client that this write is already applied in memory.
std::string journal_failed_reply() {
  return error_reply(14031,
                     "the write could not be written to the journal (out of disk space) and is not durable; "
                     "it stays applied in memory and reaches the journal once there is room, unless the server "
                     "stops first. Writes are refused until then");
}

Outcome run_request(ServerState& st, Session& s, const wire::Request& req) {
  Outcome out;
  // Taken before parsing, so the time spent decoding the command counts towards both its deadline
  // and the slow-command log.
  auto start = Clock::now();
  // Stands in the log when read_command throws before the name is known.
  std::string name = "?";
  try {
    Document cmd = read_command(req);
    if (cmd.empty()) throw CommandError{59, "no such command: ''"};
    name = cmd.fields().front().first;
    std::string db;
    if (req.legacy_query) {
      const std::string& ns = req.query_ns;
      auto dot = ns.find('.');
      // Split at the first dot: "admin.$cmd" gives database admin, while "a.b.$cmd" leaves
      // "b.$cmd" and is refused like any ordinary legacy query.
      if (dot == std::string::npos || ns.substr(dot + 1) != "$cmd") {
        Document e;
        e.append("$err", "OP_QUERY is no longer supported. The client driver may require an upgrade.");
        e.append("code", int32_t{5739101});
        e.append("ok", 0.0);
        out.reply = core::to_bson_bytes(e);
        return out;
      }
      db = ns.substr(0, dot);
    } else {
      const Value* dbv = cmd.get("$db");
      if (!dbv || !dbv->is_string()) throw CommandError{40571, "OP_MSG requests require a $db argument"};
      db = dbv->as_string();
    }
    // The explicit length 7 makes the NUL part of the forbidden set; without it the search string
    // would end there. "$external" contains a forbidden "$" and is let through by name.
    if (db.empty() || db.find_first_of("/\\. \"$\0", 0, 7) != std::string::npos)
      if (!(db == "$external")) throw CommandError{73, "Invalid database name: '" + db + "'"};
    Ctx c{st, s, req, cmd, name, db, {}, 0, 0, std::nullopt, {}, {}, {}, {}};
    const CommandEntry* entry = find_command(name);
    DeadlineScope deadline(cmd, entry && entry->time_limited, start);
    // failCommand: decided before the command runs.
    std::string wce;
    // configureFailPoint is exempt so that a fail point naming it cannot prevent its own removal.
    if (st.test_commands && name != "configureFailPoint" && fail_point_answers(st, db, cmd, name, out, wce)) return out;
    out.reply = dispatch(c);
    // Throws from inside the try, so the finished reply is replaced by an error.
    if (entry && entry->deadline_after) check_deadline();
    out.wait_lsn = c.wait_lsn;
    out.wait_j = c.wait_j;
    // The command has already run and its effects stand; only the reply is decoded, extended and
    // encoded again.
    if (!wce.empty()) {
      Document r = core::from_bson(reinterpret_cast<const uint8_t*>(out.reply.data()), out.reply.size());
      r.append("writeConcernError", Value(core::from_bson(reinterpret_cast<const uint8_t*>(wce.data()), wce.size())));
      out.reply = core::to_bson_bytes(r);
    }
    // Moved last, once nothing here reads cmd any more. After an exception, spent stays empty and
    // cmd is freed during unwinding.
    out.spent = std::move(cmd);
  } catch (const CommandError& e) {
    // Code 18, a failed authentication, is answered but not logged here.
    if (e.code != 18) log_failure(s, spdlog::level::warn, name, e.message, e.code);
    out.reply = error_reply(e.code, e.message, e.extra);
  } catch (const query::Error& e) {
    log_failure(s, spdlog::level::warn, name, e.what(), e.code);
    out.reply = error_reply(e.code, e.what());
  } catch (const core::BsonError& e) {
    out.reply = error_reply(22, e.what());
  } catch (const std::bad_alloc&) {
    out.reply = error_reply(146, "out of memory");
  } catch (const StorageFull& e) {
    log_failure(s, spdlog::level::warn, name, e.what(), 14031);
    // Handlers are tried in order, so std::exception has to stay last: it is the base of
    // std::bad_alloc and would otherwise catch it.
    out.reply = error_reply(14031, e.what());
  } catch (const std::exception& e) {
    log_failure(s, spdlog::level::err, name, e.what(), 1);
    out.reply = error_reply(1, std::string("internal error: ") + e.what());
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (ms > 100) spdlog::info("slow command {} took {} ms", log_safe(name), ms);
  // Replaces only the reply: whatever the command changed remains, and wait_lsn still applies.
  if (out.reply.size() > static_cast<size_t>(wire::kMaxBsonObjectSize) + 16 * 1024)
    out.reply = error_reply(10334, "reply too large");
  // Comes after every path that sets a reply, so errors too are dropped when the client expects no
  // answer; they show only in the log.
  if (req.more_to_come) out.reply.clear();
  return out;
}

}  // namespace docstore
