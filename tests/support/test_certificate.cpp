/*
 * Builds short-lived X.509 certificates on fresh P-256 keys with OpenSSL and hands them out as PEM
 * text. Build makes each certificate, self-signed or issued, and the PEM helpers turn OpenSSL
 * objects into strings. An authority travels as PEM too, so issuing from it first parses its
 * certificate and key back. Results are copied into strings before the OpenSSL objects are freed.
 */
#include "tests/support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavren::testsupport {
namespace {

// Takes ownership of bio. The data pointer refers to the BIO's own buffer, so the copy must come
// before BIO_free.
std::string TakeBio(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// A certificate for `key` named `cn`, signed by `issuerKey` under `issuer`'s name (itself when null).
X509* Build(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, const char* sans, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The name is copied here, so a self-signed certificate needs its CN entry added first.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Extensions marked "hash" or "keyid" read their keys from these certificates, so the public key
  // must already be set.
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issued certificates copy this identifier through "keyid:always", which fails if the issuer
    // has none.
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_subject_alt_name, sans);
    if (issuer) add(NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  return TakeBio(b);
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return TakeBio(b);
}

// The BIO reads pem in place without copying it. The caller owns the returned object and frees it
// with the function for its type.
template <class T, class Read>
T* FromPem(const std::string& pem, Read read) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  T* out = read(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!out) throw std::runtime_error("bad PEM");
  return out;
}

}  // namespace

TestCertificate MakeTestCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  X509* cert = Build(key, "127.0.0.1", nullptr, nullptr, 1, "IP:127.0.0.1,DNS:localhost", false);
  TestCertificate out{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TestAuthority MakeTestAuthority() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  X509* cert = Build(key, "Tavren Test CA", nullptr, nullptr, 1, nullptr, true);
  TestAuthority out{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TestCertificate IssueTestCertificate(const TestAuthority& ca, const std::string& subjectAltNames) {
  X509* caCert = FromPem<X509>(ca.cert_pem, PEM_read_bio_X509);
  EVP_PKEY* caKey = FromPem<EVP_PKEY>(ca.key_pem, PEM_read_bio_PrivateKey);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  X509* cert = Build(key, "tavren test server", caCert, caKey, 2, subjectAltNames.c_str(), false);
  TestCertificate out{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  X509_free(caCert);
  return out;
}

}  // namespace tavren::testsupport
