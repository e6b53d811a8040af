/*
 * Makes a two-level certificate chain with OpenSSL and writes it as PEM files: a self-signed CA,
 * and a server certificate for localhost signed with the CA's key. The CA comes first because the
 * server certificate takes its issuer name and key identifier from it. Keys and certificates sit
 * in owning pointers, so they are freed when check() throws std::runtime_error halfway.
 */
#include "peers/noren_ws/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace peers::noren_ws {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation failed");
  return k;
}

// The context names issuer and subject because some values are computed from them: "hash" digests
// the subject's public key, and "keyid" copies the issuer's key identifier. So the key must be set
// before this is called. X509_add_ext stores a copy, hence the free at the end.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate its own issuer; issuer_key must then be the private half of
// `key`.
Cert new_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (ca) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
    // A client that connects by address is matched against the IP entry, not against the DNS name.
    add_ext(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers everything set above. X509_sign returns the
  // signature's length, or 0 on failure.
  check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return c;
}

void write_cert(const std::filesystem::path& p, X509* c) {
  FILE* f = std::fopen(p.c_str(), "w");
  check(f != nullptr, "cannot write a certificate file");
  // The result is kept so that the file is closed before a failure throws.
  bool ok = PEM_write_X509(f, c) == 1;
  std::fclose(f);
  check(ok, "cannot write a certificate file");
}

// The mode is set to 0600 while the file is still empty, before any key byte goes in.
void write_key(const std::filesystem::path& p, EVP_PKEY* k) {
  FILE* f = std::fopen(p.c_str(), "w");
  check(f != nullptr, "cannot write the key file");
  ::chmod(p.c_str(), 0600);
  bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "cannot write the key file");
}

}  // namespace

Pki make_test_pki(const std::filesystem::path& dir) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "corvane test CA", 1, nullptr, ca_key.get(), true);
  Key srv_key = new_key();
  Cert srv = new_cert(srv_key.get(), "localhost", 2, ca.get(), ca_key.get(), false);
  Pki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_cert(p.ca_file, ca.get());
  write_cert(p.cert_file, srv.get());
  write_key(p.key_file, srv_key.get());
  return p;
}

}  // namespace peers::noren_ws
