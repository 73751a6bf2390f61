#pragma once
// A TLS server on 127.0.0.1 answering GET /hello with "hi", with certificates made for
// the test in `folder`; it records whether a request inside the connection carried a
// Proxy-Authorization header (which is meant for a proxy only).

#include <httplib.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "support/TestCertificates.h"

namespace deze::test {

class TestTlsServer {
 public:
  TestTlsServer(const std::string& folder, const std::string& subjectAltNames,
                const std::string& commonName = "test server", CertificateAge age = CertificateAge::Current)
      : certificates_(makeTestCertificates(folder, subjectAltNames, commonName, age)),
        server_(certificates_.certFile.c_str(), certificates_.keyFile.c_str()) {
    server_.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Proxy-Authorization")) sawProxyAuthorization = true;
      res.set_content("hi", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!eventually([this] { return server_.is_running(); })) {
      server_.stop();
      thread_.join();
      throw std::runtime_error("TLS test server did not start listening within the wait limit");
    }
  }
  ~TestTlsServer() {
    server_.stop();
    thread_.join();
  }
  TestTlsServer(const TestTlsServer&) = delete;
  TestTlsServer& operator=(const TestTlsServer&) = delete;

  const TestCertificates& certificates() const { return certificates_; }
  const std::string& caFile() const { return certificates_.caFile; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/hello";
  }
  int port() const { return port_; }

  std::atomic<bool> sawProxyAuthorization{false};

 private:
  TestCertificates certificates_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace deze::test
