// The client behind proxies: the answer forms of CONNECT, refused tunnels, where the
// credentials go, socks and TLS proxies, and one run through a real proxy.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "files/FileIo.h"
#include "net/HttpClient.h"
#include "support/EnvGuard.h"
#include "support/FakeConnectProxy.h"
#include "support/FakeHttpServer.h"
#include "support/FakeSocksProxy.h"
#include "support/RawConnection.h"
#include "support/RealProxy.h"
#include "support/TempDir.h"
#include "support/TestTlsServer.h"
#include "support/TlsFront.h"
#include "support/WholeFile.h"

namespace deze {
namespace {

using test::ConnectAnswer;
using test::FakeReply;
using test::RealProxy;
using test::RealProxyKind;
using test::RealProxyRules;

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

// `text` with "{proxy}" and "{server}" replaced by the addresses.
std::string withAddresses(std::string text, const std::string& proxy, const std::string& server) {
  for (const auto& [mark, address] : {std::pair{std::string("{proxy}"), proxy}, {std::string("{server}"), server}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + address.size()))
      text.replace(at, mark.size(), address);
  }
  return text;
}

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
  // "{proxy}" stands for the proxy's address, "{server}" for the server's.
  const std::string refused403 = "The proxy at {proxy} refused the tunnel to the server at {server} (it answered 403)";
  const std::string refused407 =
      "The proxy at {proxy} asks for credentials, or refused the ones given (it answered 407 to the tunnel "
      "request)";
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
      EXPECT_EQ(response.error, withAddresses(c.error, "127.0.0.1:" + std::to_string(proxy.port()),
                                              "127.0.0.1:" + std::to_string(server.port())))
          << c.label;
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
  test::FakeSocksProxy openSocks;
  test::FakeConnectProxy closingProxy;
  ConnectAnswer closeAtConnect;
  closeAtConnect.head = "";
  closeAtConnect.opensTunnel = false;
  closingProxy.setConnectAnswer(closeAtConnect);
  const std::string nobody = "127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort());
  const auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  // A label longer than 63 bytes: the lookup fails here, before any query could leave.
  const std::string unresolvable = std::string(70, 'a') + ".test";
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
       "The certificate of the server at " + at(expired.port()) + " was not accepted: ", "expired"},
      {"an https proxy whose certificate names another host", server.url(),
       "https://127.0.0.1:" + std::to_string(front.port()), HttpFailure::Tls,
       "The certificate of the proxy at " + at(front.port()) + " was not accepted: ", "subject name"},
      {"a SOCKS5 proxy that wants credentials", server.url(), socks.url(), HttpFailure::Proxy,
       "The proxy at " + at(socks.port()) + " could not open the connection to the server at " +
           at(server.port()) + ": ",
       "authentication"},
      {"a SOCKS5 proxy that refuses the password", server.url(),
       "socks5://user:wrong@127.0.0.1:" + std::to_string(refusingSocks.port()), HttpFailure::Proxy,
       "The proxy at " + at(refusingSocks.port()) + " could not open the connection to the server at " +
           at(server.port()) + ": ",
       "rejected"},
      {"an HTTP proxy that closes at CONNECT", server.url(), closingProxy.url(), HttpFailure::Proxy,
       "The proxy at " + at(closingProxy.port()) + " closed the connection without answering", ""},
      {"a server name not found, with a socks5 proxy (looked up here)", "http://" + unresolvable + "/x",
       openSocks.url(), HttpFailure::Connect, "The server's name " + unresolvable + " could not be resolved", ""},
      {"a server name not found, without a proxy", "http://" + unresolvable + "/x", "", HttpFailure::Connect,
       "The server's name " + unresolvable + " could not be resolved", ""},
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

TEST_F(HttpClientBehindProxy, ThroughARealProxy) {
  if (!RealProxy::installed(RealProxyKind::Tinyproxy)) {
    GTEST_SKIP() << "tinyproxy is not installed (" << RealProxy::program(RealProxyKind::Tinyproxy)
                 << "): the run through a real proxy is "
                 << "skipped; the fake proxy's answer forms are tested above";
  }
  const RealProxy real(RealProxyKind::Tinyproxy, tmp.path());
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
  EXPECT_EQ(refused.error.rfind("The proxy at " + real.hostPort() + " refused the tunnel to the server at ", 0),
            0u)
      << refused.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A plain-http request that a proxy carries can get the proxy's own answer (its
// refusal, its error page) in place of the server's: such an answer names the proxy,
// while a server's answer that the proxy passed on stays the server's.
TEST_F(HttpClientBehindProxy, AProxysOwnAnswerNamesTheProxy) {
  test::FakeHttpServer server;
  server.on("GET", "/x", FakeReply::text(404, "no such page"));
  const std::string url = server.baseUrl() + "/x";
  struct Case {
    std::string label;
    std::string answer;  // what the proxy sends in place of the server's answer
  };
  const std::string empty = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // A proxy on this machine names itself by the machine's name, as squid and tinyproxy
  // do by default.
  const std::string machine = test::machineName();
  const std::vector<Case> cases = {
      {"a 407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n" + empty},
      {"squid's page", "HTTP/1.1 403 Forbidden\r\nServer: squid/5.7\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\n"
                       "Via: 1.1 " + machine + " (squid/5.7)\r\n" + empty},
      {"tinyproxy's page", "HTTP/1.0 403 Access denied\r\nServer: tinyproxy/1.11.1\r\n" + empty},
      {"a standard Proxy-Status error naming the proxy's address",
       "HTTP/1.1 502 Bad Gateway\r\nProxy-Status: \"127.0.0.1\"; error=connection_refused\r\n" + empty},
      {"a Proxy-Status error beside the proxy's own Via",
       "HTTP/1.1 502 Bad Gateway\r\nVia: 1.1 localhost\r\nProxy-Status: cdn, \"localhost\"; error=dns_timeout\r\n" + empty},
  };
  for (const Case& c : cases) {
    test::FakeConnectProxy proxy;
    proxy.setOwnAnswer(c.answer);
    env.set("http_proxy", proxy.url());
    const HttpResponse response = fetch(url);
    EXPECT_NE(response.status, 0) << c.label << ": " << response.error;
    EXPECT_EQ(response.answeringProxy, "127.0.0.1:" + std::to_string(proxy.port())) << c.label;
    closeIdleHttpConnections();
  }

  // What the proxy passes on from further away is not its own, whatever marks it holds:
  // a 407 that asks for no credentials, a page that came through more than one hop, a
  // Proxy-Status of an intermediary other than the one that sent the answer.
  const std::vector<Case> passedOn = {
      {"a 407 without Proxy-Authenticate", "HTTP/1.1 407 Proxy Authentication Required\r\n" + empty},
      {"squid's page from behind another hop",
       "HTTP/1.1 403 Forbidden\r\nServer: squid/5.7\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\n"
       "Via: 1.1 origin (squid/5.7), 1.1 gate (squid/5.7)\r\n" + empty},
      {"X-Squid-Error without squid's Server line",
       "HTTP/1.1 403 Forbidden\r\nServer: origin/1\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\nVia: 1.1 gate\r\n" + empty},
      {"a CDN's Proxy-Status passed on", "HTTP/1.1 502 Bad Gateway\r\nVia: 1.1 gate\r\nProxy-Status: cdn; error=connection_refused\r\n" + empty},
      {"tinyproxy's Server line with a Via", "HTTP/1.0 403 Access denied\r\nServer: tinyproxy/1.11.1\r\nVia: 1.0 gate\r\n" + empty},
      // What a proxy that adds no Via (apache's mod_proxy) passes on: the marks of
      // intermediaries in front of the server, none of which is the proxy.
      {"an origin's Proxy-Status without any Via",
       "HTTP/1.1 502 Bad Gateway\r\nProxy-Status: origin-lb; error=connection_refused\r\n" + empty},
      {"a CDN's Proxy-Status beside its own Via",
       "HTTP/1.1 502 Bad Gateway\r\nVia: 1.1 cdn\r\nProxy-Status: cdn; error=connection_timeout\r\n" + empty},
      {"a reverse squid's page", "HTTP/1.1 503 Service Unavailable\r\nServer: squid/5.7\r\n"
                                 "X-Squid-Error: ERR_CONNECT_FAIL 111\r\nVia: 1.1 origin (squid/5.7)\r\n" + empty},
      {"a reverse tinyproxy's page, dated by the proxy that passed it on",
       "HTTP/1.1 403 Access denied\r\nDate: Thu, 17 Dec 2026 19:03:20 GMT\r\nServer: tinyproxy/1.11.1\r\n" + empty},
  };
  for (const Case& c : passedOn) {
    test::FakeConnectProxy proxy;
    proxy.setOwnAnswer(c.answer);
    env.set("http_proxy", proxy.url());
    const HttpResponse response = fetch(url);
    EXPECT_NE(response.status, 0) << c.label << ": " << response.error;
    EXPECT_EQ(response.answeringProxy, "") << c.label;
    closeIdleHttpConnections();
  }

  // Passed on by a proxy, or fetched directly: the server's own 404.
  test::FakeConnectProxy forwarding;
  for (const std::string& proxy : {forwarding.url(), std::string()}) {
    env.set("http_proxy", proxy);
    const HttpResponse passedOn = fetch(url);
    EXPECT_EQ(passedOn.status, 404) << proxy << ": " << passedOn.error;
    EXPECT_EQ(passedOn.answeringProxy, "") << proxy;
  }
  EXPECT_EQ(answeredStatusText(404, ""), "the server answered 404");
  EXPECT_EQ(answeredStatusText(403, "127.0.0.1:3128"), "the proxy at 127.0.0.1:3128 answered 403 in place of the server");
  EXPECT_EQ(answeredStatusText(407, "127.0.0.1:3128"),
            "the proxy at 127.0.0.1:3128 answered 407: it asks for credentials, or refused the ones given");
}

// The same through the real proxies the machine has: a 407 without credentials is
// theirs, and so are squid's and tinyproxy's own refusals and their pages for a server
// that cannot be reached, which they sign; apache's pages carry no mark of their own and
// stay unnamed. What they pass on is the server's: its 404, its 407, its Proxy-Status
// from a CDN in front of it, and the pages of a squid or tinyproxy of its own.
TEST_F(HttpClientBehindProxy, RealProxiesOwnAnswersNameTheProxy) {
  test::FakeHttpServer server;
  server.on("GET", "/x", FakeReply::text(404, "no such page"));
  server.on("GET", "/login", FakeReply::text(407, "the origin wants a login"));
  FakeReply cdn = FakeReply::text(502, "the CDN could not reach the origin");
  cdn.headers = {{"Proxy-Status", "cdn-edge; error=connection_timeout"}};
  server.on("GET", "/cdn", cdn);
  FakeReply reverseSquid = FakeReply::text(503, "the origin's own squid failed", "text/html");
  reverseSquid.headers = {{"Server", "squid/5.7"}, {"X-Squid-Error", "ERR_CONNECT_FAIL 111"},
                          {"Via", "1.1 origin (squid/5.7)"}};
  server.on("GET", "/squid", reverseSquid);
  FakeReply reverseTinyproxy = FakeReply::text(403, "the origin's own tinyproxy refused", "text/html");
  reverseTinyproxy.headers = {{"Server", "tinyproxy/1.11.1"}};
  server.on("GET", "/tinyproxy", reverseTinyproxy);
  const std::string url = server.baseUrl() + "/x";
  const std::string deadServer = "http://127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort()) + "/x";
  int tried = 0;
  for (const RealProxyKind kind : {RealProxyKind::Tinyproxy, RealProxyKind::Squid, RealProxyKind::Apache}) {
    if (!RealProxy::installed(kind)) {
      std::cout << "[   NOTE   ] " << RealProxy::name(kind) << " is not installed (" << RealProxy::program(kind)
                << "): not tried\n";
      continue;
    }
    ++tried;
    SCOPED_TRACE(RealProxy::name(kind));
    const bool signsItsPages = kind != RealProxyKind::Apache;
    struct Case {
      const char* label;
      RealProxyRules rules;
      int status;
      bool proxys;
    };
    for (const Case& c : {Case{"asks for a login", {true, false}, 407, true},
                          Case{"refuses", {false, true}, 403, signsItsPages},
                          Case{"passes on", {false, false}, 404, false}}) {
      const RealProxy proxy(kind, tmp.path(), c.rules);
      ASSERT_TRUE(proxy.running()) << c.label << ": the proxy did not start";
      env.set("http_proxy", proxy.url());
      const HttpResponse response = fetch(url);
      EXPECT_EQ(response.status, c.status) << c.label << ": " << response.error;
      EXPECT_EQ(response.answeringProxy, c.proxys ? proxy.hostPort() : "") << c.label;
      closeIdleHttpConnections();
      if (c.proxys || c.rules.refuse) continue;
      for (const auto& [path, status] :
           {std::pair{"/login", 407}, {"/cdn", 502}, {"/squid", 503}, {"/tinyproxy", 403}}) {
        const HttpResponse origins = fetch(server.baseUrl() + path);
        EXPECT_EQ(origins.status, status) << path << ": " << origins.error;
        EXPECT_EQ(origins.answeringProxy, "") << path << " is the server's";
        closeIdleHttpConnections();
      }
      // A server nothing listens on: the proxy's own error page.
      const HttpResponse dead = fetch(deadServer);
      EXPECT_GE(dead.status, 500) << dead.error;
      EXPECT_EQ(dead.answeringProxy, signsItsPages ? proxy.hostPort() : "") << "the page for a dead server";
      closeIdleHttpConnections();
    }
  }
  if (tried == 0) GTEST_SKIP() << "no real proxy is installed: the fake proxy's pages are tested above";
}

}  // namespace
}  // namespace deze
