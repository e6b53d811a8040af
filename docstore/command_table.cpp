/*
 * Maps a command name from a request to its handler and the flags that govern it. Each row of
 * kCommands fills a CommandEntry by position, so a value can be left out only at the end of a row,
 * where the struct's defaults then apply (inline cost, false flags). In the count row, for
 * instance, the last four values set names_collection, time_limited and deadline_after to true and
 * test_only to false. find_command indexes the rows once and answers lookups from that index, and
 * aliases are rows that share a handler.
 */
#include "docstore/command_table.h"

#include <unordered_map>

#include "docstore/command_context.h"

namespace docstore {

namespace {

using A = CommandAccess;
using C = CommandCost;
using cmds::Ctx;

// Rows hold plain function pointers taking one argument, so these wrappers fix the second argument
// of cmd_hello: false for hello, true for both spellings of isMaster.
std::string hello(Ctx& c) { return cmds::cmd_hello(c, false); }
std::string is_master(Ctx& c) { return cmds::cmd_hello(c, true); }
// Leaves its context unnamed because nothing in the request affects the reply.
std::string ok_only(Ctx&) { return cmds::ok_reply({}); }

// name, handler, open, access, cost, names_collection, time_limited, test_only, deadline_after,
// documents_as_bytes
const CommandEntry kCommands[] = {
    {"hello", hello, true, A::kSession},
    {"isMaster", is_master, true, A::kSession},
    {"ismaster", is_master, true, A::kSession},
    {"saslStart", cmds::cmd_sasl_start, true, A::kSession},
    {"saslContinue", cmds::cmd_sasl_continue, true, A::kSession},
    {"ping", ok_only, true, A::kSession},
    {"endSessions", ok_only, true, A::kSession},
    {"buildInfo", cmds::cmd_build_info, true, A::kSession},
    {"buildinfo", cmds::cmd_build_info, true, A::kSession},

    {"find", cmds::cmd_find, false, A::kRead, C::kPoolUnlessById, true, true},
    {"getMore", cmds::cmd_get_more, false, A::kRead},
    {"killCursors", cmds::cmd_kill_cursors, false, A::kRead},
    {"count", cmds::cmd_count, false, A::kRead, C::kPool, true, true, false, true},
    {"distinct", cmds::cmd_distinct, false, A::kRead, C::kPool, true, true, false, true},
    {"aggregate", cmds::cmd_aggregate, false, A::kRead, C::kPool, true, true},

    {"insert", cmds::cmd_insert, false, A::kWrite, C::kInline, true, false, false, false, true},
    {"update", cmds::cmd_update, false, A::kWrite, C::kInline, true},
    {"delete", cmds::cmd_delete, false, A::kWrite, C::kInline, true},
    {"findAndModify", cmds::cmd_find_and_modify, false, A::kWrite, C::kInline, true},
    {"findandmodify", cmds::cmd_find_and_modify, false, A::kWrite, C::kInline, true},

    {"create", cmds::cmd_create, false, A::kCatalog, C::kInline, true},
    {"drop", cmds::cmd_drop, false, A::kCatalog, C::kInline, true},
    {"dropDatabase", cmds::cmd_drop_database, false, A::kCatalog},
    {"renameCollection", cmds::cmd_rename_collection, false, A::kCatalog},
    {"listCollections", cmds::cmd_list_collections, false, A::kCatalog},
    {"listDatabases", cmds::cmd_list_databases, false, A::kCatalog, C::kPool},
    {"createIndexes", cmds::cmd_create_indexes, false, A::kCatalog, C::kInline, true},
    {"listIndexes", cmds::cmd_list_indexes, false, A::kCatalog, C::kInline, true},
    {"dropIndexes", cmds::cmd_drop_indexes, false, A::kCatalog, C::kInline, true},
    {"deleteIndexes", cmds::cmd_drop_indexes, false, A::kCatalog, C::kInline, true},

    {"createUser", cmds::cmd_create_user, false, A::kAdmin},
    {"dropUser", cmds::cmd_drop_user, false, A::kAdmin},
    {"usersInfo", cmds::cmd_users_info, false, A::kAdmin},
    {"getParameter", cmds::cmd_get_parameter, false, A::kAdmin},
    {"serverStatus", cmds::cmd_server_status, false, A::kAdmin},

    {"setClock", cmds::cmd_set_clock, false, A::kAdmin, C::kInline, false, false, true},
    {"advanceClock", cmds::cmd_advance_clock, false, A::kAdmin, C::kInline, false, false, true},
    {"getClock", cmds::cmd_get_clock, false, A::kAdmin, C::kInline, false, false, true},
    {"configureFailPoint", cmds::cmd_configure_fail_point, false, A::kAdmin, C::kInline, false, false, true},
};

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  // Built on the first call; C++ makes that initialisation thread-safe, and the map is const
  // afterwards, so lookups need no lock.
  static const auto by_name = [] {
    std::unordered_map<std::string_view, const CommandEntry*> m;
    // Keys and pointers refer to the constant table itself, so a returned entry stays valid for
    // the whole run. emplace keeps the first row if a name is repeated, and the later one is never
    // found.
    for (const auto& entry : kCommands) m.emplace(entry.name, &entry);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace docstore
