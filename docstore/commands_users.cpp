// Users: createUser, dropUser, usersInfo.
#include "docstore/command_context.h"

namespace docstore::cmds {

// ---- Users ---------------------------------------------------------------------------------------

Document credential_doc(const ScramCredential& cr) {
  // The salt and both keys are binary, so they are written as base64 text. credential_from reads
  // these same four fields back, so a change of a field name or encoding has to be made in both.
  Document d;
  d.append("iterationCount", int32_t{cr.iterations});
  d.append("salt", base64_encode(cr.salt));
  d.append("storedKey", base64_encode(cr.stored_key));
  d.append("serverKey", base64_encode(cr.server_key));
  return d;
}

// Gives all or nothing: a missing field, a field of the wrong type or text that is not valid
// base64 yields nullopt, never a half-filled credential.
std::optional<ScramCredential> credential_from(const Value* v) {
  if (!v || !v->is_document()) return std::nullopt;
  const Document& d = v->as_document();
  const Value *it = d.get("iterationCount"), *sa = d.get("salt"), *st = d.get("storedKey"), *sv = d.get("serverKey");
  if (!it || !it->is_number() || !sa || !sa->is_string() || !st || !st->is_string() || !sv || !sv->is_string())
    return std::nullopt;
  auto salt = base64_decode(sa->as_string()), stored = base64_decode(st->as_string()),
       server = base64_decode(sv->as_string());
  if (!salt || !stored || !server) return std::nullopt;
  ScramCredential cr;
  cr.iterations = static_cast<int>(it->integer());
  cr.salt = *salt;
  cr.stored_key = *stored;
  cr.server_key = *server;
  return cr;
}

// Callers pass the value of the command's first field, which is the command name itself:
// {dropUser: "bob"} yields "bob". Any other type, or an empty text, fails.
std::string user_name_arg(const Value& v, const std::string& cmd) {
  if (!v.is_string() || v.as_string().empty()) fail(2, "'" + cmd + "' must be a non-empty user name");
  return v.as_string();
}

void require_admin(Ctx& c) {
  if (c.db != "admin") fail(2, "users are kept in the admin database; run " + c.name + " there");
}

std::string cmd_create_user(Ctx& c) {
  check_fields(c.cmd, "createUser",
               {"pwd", "roles", "customData", "mechanisms", "digestPassword", "authenticationRestrictions"});
  require_admin(c);
  std::string name = user_name_arg(c.cmd.fields().front().second, "createUser");
  WriteConcern wc = parse_write_concern(c.cmd);
  const Value* pwd = c.cmd.get("pwd");
  if (!pwd || !pwd->is_string() || pwd->as_string().empty()) fail(2, "createUser needs a non-empty 'pwd' text");
  const Array* roles = opt_array(c.cmd, "roles", "createUser");
  if (!roles) fail(9, "\"createUser\" command requires a \"roles\" array");
  if (!opt_bool(c.cmd, "digestPassword", true, "createUser")) fail(2, "digestPassword:false is not supported");
  const Document* custom = opt_doc(c.cmd, "customData", "createUser");
  // Both mechanisms are on unless a list is given. A list starts from none and turns on what it
  // names, so ["SCRAM-SHA-256"] leaves sha1 false, and a repeated name does no harm. An empty list
  // is refused because the user would have no credentials at all.
  bool sha1 = true, sha256 = true;
  if (const Array* mechs = opt_array(c.cmd, "mechanisms", "createUser")) {
    if (mechs->empty()) fail(2, "mechanisms field must not be empty");
    sha1 = sha256 = false;
    for (const auto& m : *mechs) {
      if (m.is_string() && m.as_string() == "SCRAM-SHA-1") sha1 = true;
      else if (m.is_string() && m.as_string() == "SCRAM-SHA-256") sha256 = true;
      else fail(2, "Unknown auth mechanism " + show(m));
    }
  }
  // An early answer before credentials are made. It is not enough by itself, as another createUser
  // may run before the write scope opens, so the name is tested again there.
  if (c.st.users.find(name)) fail(51003, "User \"" + name + "@admin\" already exists");
  User u = make_user(name, pwd->as_string(), sha1, sha256);
  Document doc;
  doc.append("_id", "admin." + name);
  doc.append("user", name);
  doc.append("db", "admin");
  Document creds;
  if (sha1) creds.append("SCRAM-SHA-1", credential_doc(u.sha1));
  if (sha256) creds.append("SCRAM-SHA-256", credential_doc(u.sha256));
  doc.append("credentials", std::move(creds));
  doc.append("roles", *roles);
  if (custom) doc.append("customData", *custom);
  // Serialized once, so the stored document and the log record are made from the same bytes.
  std::string bytes = core::to_bson_bytes(doc);
  uint64_t lsn;
  {
    Store::WriteScope ws(*c.st.store, "admin", kUsersColl, true);
    Collection* coll = ws.coll();
    DocPtr d = make_doc(bytes);
    // The stored _id is tested first and the in-memory insert runs only if it is free, so a clash
    // in the collection leaves c.st.users untouched. Both must accept the name before anything is
    // logged.
    if (coll->slot_of(d->id_key()) || !c.st.users.insert(std::move(u)))
      fail(51003, "User \"" + name + "@admin\" already exists");
    coll->insert(d);
    ws.log(WriteOp::kInsert, bytes);
    lsn = ws.commit();
  }
  defer_durable(c, lsn, wc.j);
  return ok_reply({});
}

std::string cmd_drop_user(Ctx& c) {
  check_fields(c.cmd, "dropUser", {});
  require_admin(c);
  std::string name = user_name_arg(c.cmd.fields().front().second, "dropUser");
  WriteConcern wc = parse_write_concern(c.cmd);
  auto u = c.st.users.find(name);
  if (!u) fail(11, "User '" + name + "@admin' not found");
  // Users that come from the users file are not this command's to remove.
  if (u->from_file) fail(2, "User '" + name + "@admin' is defined by the users file; remove it there");
  uint64_t lsn = 0;
  {
    Store::WriteScope ws(*c.st.store, "admin", kUsersColl, false);
    // The user may have no stored document, or the collection may not exist. Neither is an error:
    // the user is still taken out of c.st.users below.
    if (Collection* coll = ws.coll()) {
      Value id("admin." + name);
      if (auto slot = coll->slot_of(id_key_of(id))) {
        coll->remove_slot(*slot);
        // The delete record carries only the _id, for example {_id: "admin.bob"}.
        ws.log(WriteOp::kDelete, core::to_bson_bytes(Document{{"_id", id}}));
      }
    }
    // The find above ran outside the scope, so the user may have been dropped since. The result of
    // remove decides.
    if (!c.st.users.remove(name)) fail(11, "User '" + name + "@admin' not found");
    lsn = ws.commit();
  }
  defer_durable(c, lsn, wc.j);
  return ok_reply({});
}

std::string cmd_users_info(Ctx& c) {
  check_fields(c.cmd, "usersInfo",
               {"showCredentials", "showCustomData", "showPrivileges", "showAuthenticationRestrictions"});
  require_admin(c);
  bool show_creds = opt_bool(c.cmd, "showCredentials", false, "usersInfo");
  bool show_custom = opt_bool(c.cmd, "showCustomData", true, "usersInfo");
  // Which users: 1 (all), a name, {user, db}, or an array of those.
  std::optional<std::set<std::string>> wanted;
  const Value& arg = c.cmd.fields().front().second;
  // Adds to the set inside wanted, so wanted must be engaged before the first call.
  auto add_one = [&](const Value& v) {
    if (v.is_string()) {
      wanted->insert(v.as_string());
    } else if (v.is_document()) {
      const Value* un = v.as_document().get("user");
      const Value* db = v.as_document().get("db");
      if (!un || !un->is_string() || !db || !db->is_string()) fail(2, "User name must contain a 'user' and 'db' field");
      // A well-formed name from another database is not an error. It adds nothing, so {user:
      // "bob", db: "test"} alone gives an empty list.
      if (db->as_string() == "admin") wanted->insert(un->as_string());
    } else {
      fail(14, "User name must be a text or {user, db}");
    }
  };
  if (arg.is_array()) {
    // Engaged even for an empty array: an empty set selects no user, while nullopt would select
    // all of them.
    wanted.emplace();
    for (const auto& v : arg.as_array()) add_one(v);
  } else if (arg.is_string() || arg.is_document()) {
    wanted.emplace();
    add_one(arg);
  } else if (!arg.is_number() || arg.number() != 1) {
    fail(14, "usersInfo takes 1, a user name, {user, db} or an array of them");
  }
  CollPtr coll = c.st.store->get("admin", kUsersColl);
  Array out;
  // The in-memory list drives the reply, so users from the file are shown too. A wanted name that
  // is not in it is left out without an error, and a name asked for twice appears once.
  for (const User& u : c.st.users.all()) {
    if (wanted && !wanted->count(u.name)) continue;
    Document d;
    d.append("_id", "admin." + u.name);
    d.append("user", u.name);
    d.append("db", "admin");
    // Only users not defined by the file are looked up. For the others, or when the collection is
    // absent, stored stays null and the reply shows empty roles and no customData.
    DocPtr stored = coll && !u.from_file ? coll->find_id(id_key_of(Value("admin." + u.name))) : nullptr;
    if (show_creds) {
      Document creds;
      // An iteration count above zero is the sign that the user has a credential for that
      // mechanism.
      if (u.sha1.iterations > 0) creds.append("SCRAM-SHA-1", credential_doc(u.sha1));
      if (u.sha256.iterations > 0) creds.append("SCRAM-SHA-256", credential_doc(u.sha256));
      d.append("credentials", std::move(creds));
    }
    // Kept as a local because roles and cd below point into it.
    Document stored_doc = stored ? stored->doc() : Document{};
    const Value* roles = stored_doc.get("roles");
    d.append("roles", roles ? *roles : Value(Array{}));
    if (const Value* cd = stored_doc.get("customData"); cd && show_custom) d.append("customData", *cd);
    d.append("mechanisms", user_mechanisms(u));
    out.push_back(Value(std::move(d)));
  }
  Document r;
  r.append("users", std::move(out));
  return ok_reply(std::move(r));
}

}  // namespace docstore::cmds
