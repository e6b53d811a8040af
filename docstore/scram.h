#pragma once
// SCRAM-SHA-1 and SCRAM-SHA-256 (server side) and the users they authenticate. Only salted keys
// are kept in memory; nothing here logs or returns a password, nonce or proof.
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace docstore {

enum class ScramMech { kSha1, kSha256 };

struct ScramCredential {
  std::string salt;  // raw bytes
  int iterations = 0;
  std::string stored_key;  // raw bytes
  std::string server_key;  // raw bytes
};

struct User {
  std::string name;
  ScramCredential sha1;    // iterations 0: the user has no SCRAM-SHA-1
  ScramCredential sha256;  // iterations 0: the user has no SCRAM-SHA-256
  bool from_file = false;  // defined by --users-file (not removable by dropUser)
};

// A user with credentials for the chosen mechanisms, derived from the password.
User make_user(const std::string& name, const std::string& password, bool sha1, bool sha256);

class UserStore {
 public:
  // Thread-safe: users are added and removed while connections authenticate.
  // Reads [{"user":..,"password":..}] or precomputed credentials
  // [{"user":..,"SCRAM-SHA-256":{"salt","iterations","storedKey","serverKey"},"SCRAM-SHA-1":{..}}]
  // (salt and keys base64). Throws std::runtime_error when the file is unreadable, malformed or
  // readable by group or others.
  static UserStore load_file(const std::string& path);
  void add(const std::string& name, const std::string& password);
  std::optional<User> find(std::string_view name) const;
  bool empty() const;
  // False when the name is taken.
  bool insert(User u);
  // Replaces or adds (catalog users at start-up; a users-file user of that name stays).
  void put(User u);
  bool remove(std::string_view name);
  std::vector<User> all() const;

 private:
  std::unique_ptr<std::shared_mutex> mu_ = std::make_unique<std::shared_mutex>();
  std::map<std::string, User, std::less<>> users_;
};

// Derives a credential from a password (already prepared for the mechanism).
ScramCredential make_credential(ScramMech mech, const std::string& password, int iterations);
// Minimal SASLprep: printable ASCII passes through, non-ASCII space maps to a space; other
// text is returned unchanged.
std::string saslprep(const std::string& s);

// One conversation: client-first -> server-first -> client-final -> server-final.
class ScramConversation {
 public:
  ScramConversation(ScramMech mech, const UserStore& users) : mech_(mech), users_(users) {}
  // Returns the server-first message, or nullopt on failure (unknown user, malformed message).
  std::optional<std::string> start(std::string_view client_first);
  // Returns the server-final message ("v=..."), or nullopt when the proof or nonce is wrong.
  std::optional<std::string> finish(std::string_view client_final);
  const std::string& user() const { return user_; }
  bool authenticated() const { return authenticated_; }

 private:
  ScramMech mech_;
  const UserStore& users_;
  std::optional<ScramCredential> cred_;
  std::string user_;
  std::string gs2_header_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  bool authenticated_ = false;
};

std::string base64_encode(std::string_view in);
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace docstore
