/*
 * Generates a P-256 CA that signs itself, and a P-256 server certificate that this CA signs, each
 * with its extensions, then writes them as PEM files into the folder. Every OpenSSL handle is
 * owned by a unique_ptr with its matching free function. A failed check throws std::runtime_error,
 * so objects built up to that point are still freed on the way out.
 */
#include "support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace deze::test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The issuer goes into the context so that authority_key_identifier can take its key id from the
// issuer.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  // The extension is parsed from OpenSSL's text form, such as "critical,CA:TRUE". X509_add_ext
  // stores a copy, so the one made here is freed whether or not the add succeeded.
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "bad extension");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "extension not added");
}

// An unsigned certificate for `key` named `commonName`, issued by `issuer` (itself when null).
Cert newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, long serial,
                    CertificateAge age = CertificateAge::Current) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // The value is zero-based, so 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  const bool expired = age == CertificateAge::Expired;
  // Offsets are in seconds from now. Current runs from 1 hour ago to 24 hours ahead; Expired runs
  // from 48 hours ago to 1 hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -48 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -3600 : 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself as issuer, and the CN added just above becomes
  // that issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

// The signature covers the extensions, so every call to sign comes after its addExtension calls.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing failed"); }

// The file is closed when the returned unique_ptr is destroyed, at the end of the caller's full
// expression, so the PEM text is flushed before the write helpers return.
std::unique_ptr<std::FILE, FileCloser> openForWriting(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  check(file != nullptr, "cannot write a certificate file");
  return file;
}

void writeCertificate(const std::string& path, X509* cert) {
  check(PEM_write_X509(openForWriting(path).get(), cert) == 1, "PEM_write_X509 failed");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  check(PEM_write_PrivateKey(openForWriting(path).get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_PrivateKey failed");
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& folder, const std::string& subjectAltNames,
                                      const std::string& commonName, CertificateAge age) {
  const Key caKey = newKey();
  // The CA takes serial 1 and the default Current age, so only the server certificate can be made
  // expired.
  const Cert ca = newCertificate(caKey.get(), "Test CA", nullptr, 1);
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), caKey.get());

  const Key serverKey = newKey();
  const Cert server = newCertificate(serverKey.get(), commonName, ca.get(), 2, age);
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_subject_alt_name, subjectAltNames);
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(server.get(), caKey.get());

  TestCertificates files{folder + "/ca.pem", folder + "/server.pem", folder + "/server-key.pem",
                         folder + "/ca-dir"};
  std::filesystem::create_directories(folder);
  writeCertificate(files.caFile, ca.get());
  std::filesystem::create_directories(files.caDir);
  // X509_subject_name_hash gives an unsigned long. "%08lx.0" produces 8 hex digits plus ".0", 10
  // characters and a NUL, which fits in 16. This <hash>.0 name is how SSL_CERT_DIR lookups find
  // the CA.
  char hashName[16];
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca.get()));
  writeCertificate(files.caDir + "/" + hashName, ca.get());
  writeCertificate(files.certFile, server.get());
  writeKey(files.keyFile, serverKey.get());
  return files;
}

}  // namespace deze::test
