/*
 * Makes a two-level certificate chain with OpenSSL and writes it out as PEM files. The CA comes
 * first, because the server certificate takes its issuer name, key identifier and signature from
 * it. The CA's private key stays in memory and is freed on return, so nothing more can be signed
 * under that CA later. Failures go through check(), which throws, and the owning pointers then
 * release what was built so far.
 */
#include "core/testing/test_pki.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
// unique_ptr skips its deleter for a null pointer, so a failed fopen doesn't lead to
// fclose(nullptr), which is undefined.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<FILE, FileClose>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation failed");
  return k;
}

// value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the subject's public key and "keyid" is copied from the issuer's key
  // identifier, so both must be in place before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy (-1 appends it), so the original is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed CA certificate when issuer is null, else a server certificate for san.
Cert new_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, const std::string& san) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid long before and after today: programs under test often run on a faked clock, in the
  // past or ahead of the real one, and check these certificates against it.
  ASN1_TIME_set(X509_getm_notBefore(c.get()), 946684800);  // 2000-01-01
  // 60 * 60 * 24 * 3650 is 315,360,000 seconds, about ten years from now.
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 3650);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own issuer. Its subject name must be complete by now, since
  // the next line copies it.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (!issuer) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
    // A certificate without names gets no such extension, as an empty value can't be parsed into
    // one.
    if (!san.empty()) add_ext(c.get(), iss, NID_subject_alt_name, san);
    add_ext(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, or 0 on failure.
  check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return c;
}

void write_cert(const std::filesystem::path& p, X509* c) {
  File f(std::fopen(p.c_str(), "w"));
  check(f != nullptr, "cannot write a certificate file");
  check(PEM_write_X509(f.get(), c) == 1, "cannot write a certificate file");
}

// The key file is created owner-only before anything is written to it.
void write_key(const std::filesystem::path& p, EVP_PKEY* k) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot write the key file");
  // The mode given to open applies just to a file it creates; one left from an earlier run would
  // keep its old mode without this.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    check(false, "cannot write the key file");
  }
  // On success the FILE owns fd and closes it; on failure fd is still ours.
  File f(::fdopen(fd, "w"));
  if (!f) ::close(fd);
  check(f != nullptr, "cannot write the key file");
  // The null cipher leaves the key unencrypted, so a server can load it without a passphrase.
  check(PEM_write_PrivateKey(f.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "cannot write the key file");
}

}  // namespace

Pki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::filesystem::create_directories(dir);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "corvane test CA", 1, nullptr, ca_key.get(), "");
  Key srv_key = new_key();
  // Serial 2 differs from the CA's 1, because issuer and serial together must identify one
  // certificate.
  Cert srv = new_cert(srv_key.get(), "localhost", 2, ca.get(), ca_key.get(), san);
  Pki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_cert(p.ca_cert, ca.get());
  write_cert(p.server_cert, srv.get());
  write_key(p.server_key, srv_key.get());
  return p;
}

}  // namespace testing_support
