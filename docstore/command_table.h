#pragma once
// Every command the server knows, in one table: what the dispatcher runs, what it lets an
// unauthenticated connection do, and where the network layer runs it. A new command is one entry.
#include <string>
#include <string_view>

namespace docstore {

namespace cmds {
struct Ctx;
}

// Where a request runs. Commands that may scan or compute for long go to the shared query pool
// (unless they keep proving cheap), so that they never hold up the other connections of their
// I/O thread; point reads and writes stay inline.
enum class CommandCost {
  kInline,
  kPool,
  kPoolUnlessById,  // a find whose filter names _id is a point read
};

enum class CommandAccess { kRead, kWrite, kCatalog, kSession, kAdmin };

struct CommandEntry {
  std::string_view name;
  std::string (*handler)(cmds::Ctx&);
  bool open = false;  // runs before authentication
  CommandAccess access = CommandAccess::kRead;
  CommandCost cost = CommandCost::kInline;
  bool names_collection = false;    // first field is a collection name: refused on admin.system.users
  bool time_limited = false;        // maxTimeMS stops it part-way (reads); a write once begun is carried through
  bool test_only = false;           // with --enable-test-commands, on admin only
  bool deadline_after = false;      // maxTimeMS also checked once it has run: a reply past it is refused
  bool documents_as_bytes = false;  // its "documents" sequence is checked and kept as sent, unparsed
};

// The entry for a command name (exact, aliases have entries of their own); nullptr when unknown.
const CommandEntry* find_command(std::string_view name);

}  // namespace docstore
