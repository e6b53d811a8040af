/*
 * Runs the server side of SCRAM and holds the users it checks against. Passwords or precomputed
 * keys become credentials in a UserStore, whose map sits behind a shared mutex: lookups may
 * overlap, changes are exclusive. A ScramConversation copies one credential in start, answers with
 * nonce, salt and iteration count, and in finish checks the client's proof against the stored key.
 * finish rebuilds the signed text from the exact strings start saved, so start must succeed first.
 */
#include "docstore/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace docstore {
namespace {

const EVP_MD* md(ScramMech m) { return m == ScramMech::kSha1 ? EVP_sha1() : EVP_sha256(); }

std::string hmac(ScramMech m, std::string_view key, std::string_view data) {
  // EVP_MAX_MD_SIZE fits the largest digest; len then cuts the result to the real size, 20 bytes
  // for SHA-1 or 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md(m), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string digest(const EVP_MD* type, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, type, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  // A failed generator throws, because the buffer would otherwise go out as all zeros and serve as
  // a salt or nonce.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return s;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Splits "a=..,b=.." into attributes; values may contain '='.
std::vector<std::pair<char, std::string>> attrs(std::string_view s) {
  std::vector<std::pair<char, std::string>> out;
  size_t i = 0;
  // The bound is <= so that a trailing comma yields one last empty part, which is rejected. After
  // a normal last part, i becomes size + 1 and the loop ends.
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    // One bad part discards everything, so callers see an empty list and fail their size check.
    // "n=a=2Cb,r=abc" gives ('n', "a=2Cb") and ('r', "abc").
    if (part.size() < 2 || part[1] != '=') return {};
    out.emplace_back(part[0], std::string(part.substr(2)));
    i = j + 1;
  }
  return out;
}

// Decodes =2C and =3D in a SCRAM user name; nullopt on any other '=' sequence.
std::optional<std::string> unescape_name(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=') {
      // substr clamps at the end of the text, so a cut-off "=2" matches neither escape and is
      // refused. Lower-case "=2c" is refused too.
      if (s.substr(i, 3) == "=2C") out.push_back(',');
      else if (s.substr(i, 3) == "=3D") out.push_back('=');
      else return std::nullopt;
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view in) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the + 1. For 4 input bytes that is 8 + 1; the resize drops the NUL
  // again.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * in.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. Eight
  // characters ending in "==" give n = 6 and pad = 2, leaving 4 bytes.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string saslprep(const std::string& s) {
  // Non-ASCII space characters map to U+0020 (the common case past plain ASCII).
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C2 A0 is the UTF-8 form of the no-break space. Both bytes collapse into one space; a C2
    // followed by anything else, or at the end, is copied as it is.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

ScramCredential make_credential(ScramMech mech, const std::string& password, int iterations) {
  ScramCredential c;
  c.salt = random_bytes(mech == ScramMech::kSha1 ? 16 : 28);
  c.iterations = iterations;
  // The derived key is as long as the mechanism's digest.
  size_t n = mech == ScramMech::kSha1 ? 20 : 32;
  std::string salted(n, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()), iterations,
                    md(mech), static_cast<int>(n), reinterpret_cast<unsigned char*>(salted.data()));
  // Two fixed labels split the salted password into independent keys. Only the hash of the client
  // key is kept, which is enough to check a proof but does not reveal the key needed to make one.
  // Changing a label invalidates existing credentials.
  std::string client_key = hmac(mech, salted, "Client Key");
  c.stored_key = digest(md(mech), client_key);
  c.server_key = hmac(mech, salted, "Server Key");
  OPENSSL_cleanse(salted.data(), salted.size());
  return c;
}

User make_user(const std::string& name, const std::string& password, bool sha1, bool sha256) {
  User u;
  u.name = name;
  if (sha1) {
    // For SHA-1 the password fed to the derivation is the 32-digit lower-case hex MD5 of
    // "name:mongo:password". The credential is therefore tied to the user name and would not work
    // under another one; the SHA-256 credential does not include the name.
    std::string sha1_pw = hex(digest(EVP_md5(), name + ":mongo:" + password));
    u.sha1 = make_credential(ScramMech::kSha1, sha1_pw, 10000);
    OPENSSL_cleanse(sha1_pw.data(), sha1_pw.size());
  }
  if (sha256) u.sha256 = make_credential(ScramMech::kSha256, saslprep(password), 15000);
  return u;
}

void UserStore::add(const std::string& name, const std::string& password) {
  // The costly key derivation runs before the lock is taken, so authenticating connections wait
  // only for the map assignment. An existing user of that name is replaced.
  User u = make_user(name, password, true, true);
  std::unique_lock lk(*mu_);
  users_[name] = std::move(u);
}

std::optional<User> UserStore::find(std::string_view name) const {
  std::shared_lock lk(*mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  // Returns a copy, so the caller can go on using it after the lock is released, even if the user
  // is then removed.
  return it->second;
}

bool UserStore::empty() const {
  std::shared_lock lk(*mu_);
  return users_.empty();
}

bool UserStore::insert(User u) {
  std::unique_lock lk(*mu_);
  // The key needs its own copy because u itself is moved into the same emplace call.
  std::string name = u.name;
  return users_.emplace(std::move(name), std::move(u)).second;
}

void UserStore::put(User u) {
  std::unique_lock lk(*mu_);
  auto it = users_.find(u.name);
  // The check and the write share one exclusive lock, so no other change can slip in between.
  if (it != users_.end() && it->second.from_file) return;
  std::string name = u.name;
  users_[name] = std::move(u);
}

bool UserStore::remove(std::string_view name) {
  // Does not look at from_file; it erases any user whose name matches.
  std::unique_lock lk(*mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return false;
  users_.erase(it);
  return true;
}

std::vector<User> UserStore::all() const {
  std::shared_lock lk(*mu_);
  std::vector<User> out;
  for (const auto& [n, u] : users_) out.push_back(u);
  return out;
}

UserStore UserStore::load_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the users file " + path);
  // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 & 077
  // is 0.
  if (st.st_mode & 077) throw std::runtime_error("the users file " + path + " is readable by others (chmod 600 it)");
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read the users file " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(ss.str());
  } catch (const std::exception&) {
    throw std::runtime_error("the users file " + path + " is not valid JSON");
  }
  if (!j.is_array()) throw std::runtime_error("the users file must hold a JSON array");
  UserStore store;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("user") || !e["user"].is_string())
      throw std::runtime_error("each user needs a \"user\" text");
    std::string name = e["user"].get<std::string>();
    // A password takes precedence: credentials in the same entry are then ignored. If a name
    // appears twice, the later entry replaces the earlier one.
    if (e.contains("password")) {
      if (!e["password"].is_string()) throw std::runtime_error("\"password\" must be text");
      store.add(name, e["password"].get<std::string>());
      continue;
    }
    User u;
    u.name = name;
    // Returns false when the mechanism is absent, leaving its iterations at 0, and throws when a
    // present one cannot be decoded.
    auto read = [&](const char* key, ScramCredential& c) {
      if (!e.contains(key)) return false;
      const auto& k = e[key];
      auto salt = base64_decode(k.value("salt", ""));
      auto stored = base64_decode(k.value("storedKey", ""));
      auto server = base64_decode(k.value("serverKey", ""));
      if (!salt || !stored || !server || !k.contains("iterations"))
        throw std::runtime_error(std::string("malformed ") + key + " credential");
      c.salt = *salt;
      c.stored_key = *stored;
      c.server_key = *server;
      c.iterations = k["iterations"].get<int>();
      return true;
    };
    bool a = read("SCRAM-SHA-1", u.sha1);
    bool b = read("SCRAM-SHA-256", u.sha256);
    if (!a && !b) throw std::runtime_error("user " + name + " has neither a password nor credentials");
    u.from_file = true;
    store.users_[name] = std::move(u);
  }
  // Users added through a password still have from_file false at this point; without this pass put
  // could overwrite them.
  for (auto& [n, u] : store.users_) u.from_file = true;
  return store;
}

std::optional<std::string> ScramConversation::start(std::string_view client_first) {
  // gs2 header: "n,," or "y,," (no channel binding), optional authzid "a=..."
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') || client_first[1] != ',')
    return std::nullopt;
  size_t second = client_first.find(',', 2);
  if (second == std::string_view::npos) return std::nullopt;
  // The header keeps its closing comma because finish compares its base64 form with the client's
  // c= value. "n,,n=bob,r=abc" splits into "n,," and "n=bob,r=abc".
  gs2_header_ = std::string(client_first.substr(0, second + 1));
  client_first_bare_ = std::string(client_first.substr(second + 1));
  auto a = attrs(client_first_bare_);
  if (a.size() < 2 || a[0].first != 'n' || a[1].first != 'r' || a[1].second.empty()) return std::nullopt;
  auto name = unescape_name(a[0].second);
  if (!name) return std::nullopt;
  auto u = users_.find(*name);
  if (!u) return std::nullopt;
  cred_ = mech_ == ScramMech::kSha1 ? u->sha1 : u->sha256;
  // Zero iterations mark a mechanism the user lacks. Clearing cred_ makes a later finish fail at
  // once.
  if (cred_->iterations <= 0) {
    cred_.reset();
    return std::nullopt;
  }
  user_ = *name;
  // The 24 random bytes encode to 32 characters without a comma, so the combined nonce remains a
  // single attribute.
  nonce_ = a[1].second + base64_encode(random_bytes(24));
  server_first_ = "r=" + nonce_ + ",s=" + base64_encode(cred_->salt) + ",i=" + std::to_string(cred_->iterations);
  return server_first_;
}

std::optional<std::string> ScramConversation::finish(std::string_view client_final) {
  if (!cred_) return std::nullopt;
  // Base64 has no comma, so the last ",p=" starts the proof; everything before it is part of the
  // signed text.
  size_t pp = client_final.rfind(",p=");
  if (pp == std::string_view::npos) return std::nullopt;
  std::string_view without_proof = client_final.substr(0, pp);
  auto a = attrs(without_proof);
  if (a.size() < 2 || a[0].first != 'c' || a[1].first != 'r') return std::nullopt;
  // Repeating the header here lets the signature cover it, so a header altered on the way no
  // longer matches.
  if (a[0].second != base64_encode(gs2_header_)) return std::nullopt;
  if (a[1].second != nonce_) return std::nullopt;
  auto proof = base64_decode(client_final.substr(pp + 3));
  if (!proof || proof->size() != cred_->stored_key.size()) return std::nullopt;
  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  std::string client_sig = hmac(mech_, cred_->stored_key, auth_message);
  std::string client_key(proof->size(), '\0');
  // The proof is the client key XORed with the signature, so a second XOR restores the key: 5A ^
  // 0F = 55, and 55 ^ 0F = 5A. Its hash must equal the stored key.
  for (size_t i = 0; i < proof->size(); ++i) client_key[i] = static_cast<char>((*proof)[i] ^ client_sig[i]);
  std::string check = digest(md(mech_), client_key);
  // Sizes are compared first because CRYPTO_memcmp reads check.size() bytes from both sides; its
  // running time does not depend on where they differ.
  bool ok = check.size() == cred_->stored_key.size() &&
            CRYPTO_memcmp(check.data(), cred_->stored_key.data(), check.size()) == 0;
  OPENSSL_cleanse(client_key.data(), client_key.size());
  if (!ok) return std::nullopt;
  authenticated_ = true;
  // This signature lets the client verify that the server holds the matching server key.
  return "v=" + base64_encode(hmac(mech_, cred_->server_key, auth_message));
}

}  // namespace docstore
