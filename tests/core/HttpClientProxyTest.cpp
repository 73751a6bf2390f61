// The client behind proxies: the answer forms of CONNECT, refused tunnels, where the
// credentials go, socks and TLS proxies, and one run through a real proxy.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/FileIo.h"
#include "core/HttpClient.h"
#include "support/EnvGuard.h"
#include "support/FakeConnectProxy.h"
#include "support/FakeHttpServer.h"
#include "support/FakeSocksProxy.h"
#include "support/RawConnection.h"
#include "support/TempDir.h"
#include "support/TestTlsServer.h"
#include "support/TlsFront.h"

extern char** environ;

namespace deze {
namespace {

using test::ConnectAnswer;
using test::FakeReply;

class HttpClientBehindProxy : public test::TempDirTest {
 protected:
  void SetUp() override {
    env.unsetProxyVariables().unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
    closeIdleHttpConnections();
  }
  void TearDown() override { closeIdleHttpConnections(); }

  static HttpResponse fetch(const std::string& url, long timeoutSeconds = 10) {
    HttpRequest request;
    request.url = url;
    request.timeoutSeconds = timeoutSeconds;
    return httpPerform(request);
  }

  test::EnvGuard env;
};

TEST_F(HttpClientBehindProxy, EveryFormOfConnectAnswerEndsPromptly) {
  const test::TestTlsServer server(tmp.path(), "IP:127.0.0.1,DNS:localhost");
  env.set("SSL_CERT_FILE", server.caFile());
  struct Case {
    const char* label;
    ConnectAnswer answer;
    std::string error;  // "" when the tunnel works
  };
  ConnectAnswer http10;
  http10.head = "HTTP/1.0 200 Connection Established\r\n\r\n";
  ConnectAnswer closing;
  closing.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string refused403 = "The proxy refused the tunnel to the server (it answered 403)";
  const std::string refused407 =
      "The proxy asks for credentials, or refused the ones given (it answered 407 to the tunnel request)";
  const std::vector<Case> cases = {
      {"HTTP/1.1 200", ConnectAnswer{}, ""},
      {"HTTP/1.0 200", http10, ""},
      {"200 with Connection: close", closing, ""},
      {"403 kept alive", ConnectAnswer::refusal(403, true), refused403},
      {"403 closed, HTTP/1.0", ConnectAnswer::refusal(403, false, "HTTP/1.0"), refused403},
      {"407 kept alive", ConnectAnswer::refusal(407, true), refused407},
      {"407 closed, HTTP/1.0", ConnectAnswer::refusal(407, false, "HTTP/1.0"), refused407},
  };
  for (const Case& c : cases) {
    test::FakeConnectProxy proxy;
    proxy.setConnectAnswer(c.answer);
    env.set("https_proxy", proxy.url());
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = fetch(server.url());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.label;
    if (c.error.empty()) {
      EXPECT_EQ(response.status, 200) << c.label << ": " << response.error;
      EXPECT_EQ(response.body, "hi") << c.label;
    } else {
      EXPECT_EQ(response.status, 0) << c.label;
      EXPECT_EQ(response.error, c.error) << c.label;
      EXPECT_EQ(response.body, "") << c.label << ": the refusal's body is not the answer";
    }
    closeIdleHttpConnections();
  }
}

// A refused tunnel, kept alive by the proxy, is not used again: the next request, once
// the proxy lets it through, opens a connection of its own.
TEST_F(HttpClientBehindProxy, ARefusedTunnelIsNeverReused) {
  const test::TestTlsServer server(tmp.path(), "IP:127.0.0.1,DNS:localhost");
  env.set("SSL_CERT_FILE", server.caFile());
  for (const int status : {403, 407}) {
    test::FakeConnectProxy proxy;
    env.set("https_proxy", proxy.url());
    proxy.setConnectAnswer(ConnectAnswer::refusal(status, true));
    EXPECT_EQ(fetch(server.url()).status, 0) << status;
    proxy.setConnectAnswer(ConnectAnswer{});
    const HttpResponse response = fetch(server.url());
    EXPECT_EQ(response.status, 200) << status << ": " << response.error;
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u) << status;
    EXPECT_NE(seen[0].connection, seen[1].connection) << status;
    closeIdleHttpConnections();
  }
}

TEST_F(HttpClientBehindProxy, CredentialsGoOnlyToTheProxyDecoded) {
  const test::TestTlsServer server(tmp.path(), "IP:127.0.0.1,DNS:localhost");
  env.set("SSL_CERT_FILE", server.caFile());
  struct Case {
    std::string userInfo;  // as the setting writes it
    std::string expected;  // Proxy-Authorization at the proxy
  };
  const std::vector<Case> cases = {
      {"user:pw@", "Basic dXNlcjpwdw=="},               // user:pw
      {"us%40er:p%3Aw%25@", "Basic dXNAZXI6cDp3JQ=="},  // us@er:p:w%
      {"user@", "Basic dXNlcjo="},                      // user: (no password)
      {"", ""},
  };
  for (const Case& c : cases) {
    test::FakeConnectProxy proxy;
    env.set("https_proxy", "http://" + c.userInfo + "127.0.0.1:" + std::to_string(proxy.port()));
    const HttpResponse response = fetch(server.url());
    EXPECT_EQ(response.status, 200) << c.userInfo << ": " << response.error;
    ASSERT_EQ(proxy.requests().size(), 1u) << c.userInfo;
    EXPECT_EQ(proxy.requests()[0].proxyAuthorization, c.expected) << c.userInfo;
    EXPECT_FALSE(server.sawProxyAuthorization) << c.userInfo << ": the server inside the tunnel saw them";
    closeIdleHttpConnections();
  }
}

TEST_F(HttpClientBehindProxy, SocksProxiesResolveWhereTheSchemeSays) {
  test::FakeHttpServer fake;
  fake.on("GET", "/x", FakeReply::text(200, "via socks"));
  const std::string url = "http://localhost:" + std::to_string(fake.port()) + "/x";
  struct Case {
    std::string setting;
    bool nameAtProxy;  // socks5h hands the proxy the name
    std::string user;
  };
  test::FakeSocksProxy socks;
  const std::vector<Case> cases = {
      {socks.url("socks5"), false, ""},
      {socks.url("socks5h"), true, ""},
      {"socks5h://ali%20ce:s%3Acret@127.0.0.1:" + std::to_string(socks.port()), true, "ali ce"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    env.set("all_proxy", cases[i].setting);
    const HttpResponse response = fetch(url);
    EXPECT_EQ(response.status, 200) << cases[i].setting << ": " << response.error;
    EXPECT_EQ(response.body, "via socks");
    const auto seen = socks.requests();
    ASSERT_EQ(seen.size(), i + 1) << cases[i].setting;
    if (cases[i].nameAtProxy) {
      EXPECT_EQ(seen[i].addressType, 3) << cases[i].setting;
      EXPECT_EQ(seen[i].address, "localhost");
    } else {
      EXPECT_NE(seen[i].addressType, 3) << cases[i].setting;
    }
    EXPECT_EQ(seen[i].port, fake.port());
    EXPECT_EQ(seen[i].user, cases[i].user);
    if (!cases[i].user.empty()) {
      EXPECT_EQ(seen[i].password, "s:cret");
    }
    closeIdleHttpConnections();
  }
}

// An HTTPS proxy: TLS to the proxy (its certificate checked too), then the tunnel.
TEST_F(HttpClientBehindProxy, HttpsProxyCarriesTheTunnel) {
  const test::TestTlsServer server(tmp.file("server"), "IP:127.0.0.1,DNS:localhost");
  const test::TestCertificates proxyCertificates =
      test::makeTestCertificates(tmp.file("proxy"), "IP:127.0.0.1");
  test::FakeConnectProxy proxy;
  const test::TlsFront front(proxyCertificates.certFile, proxyCertificates.keyFile, proxy.port());
  tmp.write("bundle.pem",
            readFile(server.caFile()).value_or("") + readFile(proxyCertificates.caFile).value_or(""));
  env.set("https_proxy", "https://127.0.0.1:" + std::to_string(front.port()));

  env.set("SSL_CERT_FILE", server.caFile());  // the proxy's issuer is unknown
  const HttpResponse untrusted = fetch(server.url());
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_TRUE(proxy.requests().empty());
  closeIdleHttpConnections();

  env.set("SSL_CERT_FILE", tmp.file("bundle.pem"));
  const HttpResponse response = fetch(server.url());
  EXPECT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(response.body, "hi");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].requestLine,
            "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
}

// A failure names the peer at fault and keeps the library's words for what was wrong.
TEST_F(HttpClientBehindProxy, FailuresNameThePeerAndKeepTheLibrarysDetail) {
  const test::TestTlsServer expired(tmp.file("expired"), "IP:127.0.0.1", "test server",
                                    test::CertificateAge::Expired);
  const test::TestTlsServer server(tmp.file("server"), "IP:127.0.0.1,DNS:localhost");
  const test::TestCertificates proxyCertificates =
      test::makeTestCertificates(tmp.file("proxy"), "DNS:elsewhere.test");
  test::FakeConnectProxy proxy;
  const test::TlsFront front(proxyCertificates.certFile, proxyCertificates.keyFile, proxy.port());
  test::FakeSocksProxy socks(test::SocksLogin::Required);
  test::FakeSocksProxy refusingSocks(test::SocksLogin::Refused);
  test::FakeConnectProxy closingProxy;
  ConnectAnswer closeAtConnect;
  closeAtConnect.head = "";
  closeAtConnect.opensTunnel = false;
  closingProxy.setConnectAnswer(closeAtConnect);
  const std::string nobody = "127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort());
  tmp.write("bundle.pem", readFile(expired.caFile()).value_or("") + readFile(server.caFile()).value_or("") +
                              readFile(proxyCertificates.caFile).value_or(""));
  env.set("SSL_CERT_FILE", tmp.file("bundle.pem"));

  struct Case {
    std::string label;
    std::string url;
    std::string proxy;  // all_proxy, "" for none
    HttpFailure kind;
    std::string start;
    std::string detail;  // part of the library's own words
  };
  const std::vector<Case> cases = {
      {"an expired server certificate", expired.url(), "", HttpFailure::Tls,
       "The server's certificate was not accepted: ", "expired"},
      {"an https proxy whose certificate names another host", server.url(),
       "https://127.0.0.1:" + std::to_string(front.port()), HttpFailure::Tls,
       "The proxy's certificate was not accepted: ", "subject name"},
      {"a SOCKS5 proxy that wants credentials", server.url(), socks.url(), HttpFailure::Proxy,
       "The proxy could not open the connection to the server: ", "authentication"},
      {"a SOCKS5 proxy that refuses the password", server.url(),
       "socks5://user:wrong@127.0.0.1:" + std::to_string(refusingSocks.port()), HttpFailure::Proxy,
       "The proxy could not open the connection to the server: ", "rejected"},
      {"an HTTP proxy that closes at CONNECT", server.url(), closingProxy.url(), HttpFailure::Proxy,
       "The proxy closed the connection without answering", ""},
      {"a proxy nobody listens on", server.url(), "http://" + nobody, HttpFailure::Connect,
       "Could not connect to the proxy at " + nobody + " (name not found or connection refused)", ""},
      {"a server nobody listens on", "http://" + nobody + "/x", "", HttpFailure::Connect,
       "Could not connect to the server at " + nobody + " (name not found or connection refused)", ""},
  };
  for (const Case& c : cases) {
    env.set("all_proxy", c.proxy);
    const HttpResponse response = fetch(c.url);
    EXPECT_EQ(response.status, 0) << c.label;
    EXPECT_EQ(response.failure, c.kind) << c.label << ": " << response.error;
    EXPECT_EQ(response.error.rfind(c.start, 0), 0u) << c.label << ": " << response.error;
    EXPECT_NE(response.error.find(c.detail), std::string::npos) << c.label << ": " << response.error;
    closeIdleHttpConnections();
  }
  EXPECT_TRUE(proxy.requests().empty()) << "nothing goes through a proxy whose certificate was refused";
}

// A real proxy started for the test, where one is installed.
class RealProxy {
 public:
  explicit RealProxy(const std::string& folder) {
    port_ = test::FakeHttpServer::unusedPort();
    const std::string config = folder + "/tinyproxy.conf";
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                          << "LogFile \"" << folder << "/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\n";
    const char* argv[] = {kProgram, "-d", "-c", config.c_str(), nullptr};
    if (::posix_spawn(&pid_, kProgram, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    for (int i = 0; pid_ && i < 200 && !test::RawConnection(port_).connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~RealProxy() {
    if (!pid_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  RealProxy(const RealProxy&) = delete;
  RealProxy& operator=(const RealProxy&) = delete;

  static bool installed() { return std::filesystem::exists(kProgram); }
  bool running() const { return pid_ != 0 && test::RawConnection(port_).connected(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

 private:
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(HttpClientBehindProxy, ThroughARealProxy) {
  if (!RealProxy::installed()) {
    GTEST_SKIP() << "tinyproxy is not installed (" << RealProxy::kProgram
                 << "): the run through a real proxy is "
                 << "skipped; the fake proxy's answer forms are tested above";
  }
  const RealProxy real(tmp.path());
  ASSERT_TRUE(real.running()) << "tinyproxy did not start";
  const test::TestTlsServer server(tmp.file("tls"), "IP:127.0.0.1,DNS:localhost");
  env.set("SSL_CERT_FILE", server.caFile());
  env.set("https_proxy", real.url());
  env.set("http_proxy", real.url());
  test::FakeHttpServer fake;
  fake.on("GET", "/x", FakeReply::text(200, "forwarded"));
  for (int round = 0; round < 2; ++round) {  // the second reuses what the first opened
    const HttpResponse tunnelled = fetch(server.url());
    EXPECT_EQ(tunnelled.status, 200) << tunnelled.error;
    EXPECT_EQ(tunnelled.body, "hi");
    const HttpResponse forwarded = fetch(fake.baseUrl() + "/x");
    EXPECT_EQ(forwarded.status, 200) << forwarded.error;
    EXPECT_EQ(forwarded.body, "forwarded");
  }
  // A port nothing listens on: the proxy's refusal comes back at once, in plain words.
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse refused =
      fetch("https://127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort()) + "/hello");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error.rfind("The proxy refused the tunnel to the server (it answered ", 0), 0u)
      << refused.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace deze
