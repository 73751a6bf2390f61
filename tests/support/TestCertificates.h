#pragma once
// A certificate authority and a server certificate made fresh for one test (EC P-256,
// valid for a day), written as PEM files into a folder: a TLS fake serves the server
// pair, and a client trusts it only when given the CA file (e.g. through SSL_CERT_FILE).

#include <string>

namespace deze::test {

struct TestCertificates {
  std::string caFile;    // the issuing CA's certificate
  std::string certFile;  // the server's certificate, signed by the CA
  std::string keyFile;   // the server's private key
  std::string caDir;     // a folder holding the CA under its hash name, as SSL_CERT_DIR expects
};

// Whether the server certificate is valid now or ran out an hour ago.
enum class CertificateAge { Current, Expired };

// `subjectAltNames` in OpenSSL's notation, e.g. "IP:127.0.0.1,DNS:localhost". Throws
// std::runtime_error when OpenSSL fails or a file cannot be written.
// `commonName` is the server certificate's subject name.
TestCertificates makeTestCertificates(const std::string& folder,
                                      const std::string& subjectAltNames = "IP:127.0.0.1,DNS:localhost",
                                      const std::string& commonName = "test server",
                                      CertificateAge age = CertificateAge::Current);

}  // namespace deze::test
