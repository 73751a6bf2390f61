// The cancel flag and the time-out end a request in every phase of it, and a body cut
// by either (or by the connection) is a failure, never a complete answer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/HttpClient.h"
#include "process/ProcessRunner.h"
#include "support/EnvGuard.h"
#include "support/FakeConnectProxy.h"
#include "support/LoopbackListener.h"
#include "support/StopAfter.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace deze {
namespace {

using Handler = test::LoopbackListener::Handler;

// A peer that never answers.
void stayQuiet(UniqueFd connection, const std::atomic<bool>& stopping) {
  test::drainUntilStopped(connection.get(), stopping);
}

// An HTTP/1.0 answer without a length or chunks: the body ends where the connection
// does. `closes` says whether the server closes after the first part or goes silent.
Handler closeDelimited(bool closes) {
  return [closes](UniqueFd connection, const std::atomic<bool>& stopping) {
    if (!test::waitReadable(connection.get(), stopping)) return;
    char buffer[4096];
    if (::recv(connection.get(), buffer, sizeof buffer, 0) <= 0) return;
    test::sendAll(connection.get(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nthe first part");
    if (closes) return;
    stayQuiet(std::move(connection), stopping);
  };
}

// A listening socket whose backlog is full: a new connection attempt gets no answer.
class FullBacklog {
 public:
  FullBacklog() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {  // never accepted
      fillers_.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(fillers_.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  int port() const { return port_; }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> fillers_;
  int port_ = 0;
};

std::string loopbackUrl(const std::string& scheme, int port) {
  return scheme + "://127.0.0.1:" + std::to_string(port) + "/";
}

class HttpClientStops : public test::TempDirTest {
 protected:
  void SetUp() override {
    env.unsetProxyVariables();
    closeIdleHttpConnections();
  }
  void TearDown() override { closeIdleHttpConnections(); }

  // A request stalled in one phase, described by the URL and the proxy to use.
  struct Phase {
    std::string label;
    std::string url;
    std::string proxy;       // https_proxy, "" for none
    std::string bodyBefore;  // what arrives before the stall
  };

  std::vector<Phase> phases() {
    quiet_ = std::make_unique<test::LoopbackListener>(stayQuiet);
    cut_ = std::make_unique<test::LoopbackListener>(closeDelimited(false));
    silentProxy_ = std::make_unique<test::FakeConnectProxy>();
    test::ConnectAnswer silent;
    silent.silent = true;
    silentProxy_->setConnectAnswer(silent);
    return {
        {"connect", loopbackUrl("http", backlog_.port()), "", ""},
        {"TLS handshake", loopbackUrl("https", quiet_->port()), "", ""},
        {"proxy CONNECT", loopbackUrl("https", quiet_->port()), silentProxy_->url(), ""},
        {"waiting for the head", loopbackUrl("http", quiet_->port()), "", ""},
        {"reading a close-delimited body", loopbackUrl("http", cut_->port()), "", "the first part"},
    };
  }

  test::EnvGuard env;

 private:
  FullBacklog backlog_;
  std::unique_ptr<test::LoopbackListener> quiet_;
  std::unique_ptr<test::LoopbackListener> cut_;
  std::unique_ptr<test::FakeConnectProxy> silentProxy_;
};

TEST_F(HttpClientStops, TheCancelFlagEndsEveryPhaseWithinASecond) {
  for (const Phase& phase : phases()) {
    env.set("https_proxy", phase.proxy);
    HttpRequest request;
    request.url = phase.url;
    request.timeoutSeconds = 30;
    test::StopAfter stop(std::chrono::milliseconds(300));
    request.cancelFlag = &stop.flag;
    const HttpResponse response = httpPerform(request);
    EXPECT_LT(stop.sinceRaised(), std::chrono::milliseconds(1800)) << phase.label;
    EXPECT_EQ(response.status, 0) << phase.label;
    EXPECT_TRUE(response.cancelled) << phase.label;
    EXPECT_EQ(response.error, "cancelled") << phase.label;
    EXPECT_EQ(response.failure, HttpFailure::Cancelled) << phase.label;
    EXPECT_EQ(response.body, phase.bodyBefore) << phase.label;
    closeIdleHttpConnections();
  }
}

TEST_F(HttpClientStops, TheTimeOutEndsEveryPhase) {
  for (const Phase& phase : phases()) {
    env.set("https_proxy", phase.proxy);
    HttpRequest request;
    request.url = phase.url;
    request.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = httpPerform(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900)) << phase.label;
    EXPECT_LT(took, std::chrono::milliseconds(2800)) << phase.label;
    EXPECT_EQ(response.status, 0) << phase.label;
    EXPECT_FALSE(response.cancelled) << phase.label;
    EXPECT_EQ(response.error.rfind("No complete answer from the server at ", 0), 0u) << phase.label << ": " << response.error;
    EXPECT_TRUE(response.error.ends_with(" within the time-out of 1 seconds")) << phase.label << ": " << response.error;
    EXPECT_EQ(response.failure, HttpFailure::TimedOut) << phase.label;
    closeIdleHttpConnections();
  }
}

// One line of the stalled-lookup helper: a case, how long it took, how it ended.
struct LookupCase {
  std::string name;
  long long milliseconds = -1;
  int failure = -1;
  std::string error;
};

std::vector<LookupCase> lookupCases(const std::string& output) {
  std::vector<LookupCase> cases;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    LookupCase c;
    if (!(fields >> c.name >> c.milliseconds >> c.failure)) continue;
    std::getline(fields >> std::ws, c.error);
    cases.push_back(c);
  }
  return cases;
}

// Why user, network and mount namespaces cannot be made here (a chroot, a container
// without user namespaces), or empty when they can.
std::string namespacesRefused() {
  const ShellResult probe = runShellCommand("", "unshare -rnm true", 10);
  if (probe.exitCode == 0) return "";
  std::string why = probe.output;
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  return why.empty() ? "exit code " + std::to_string(probe.exitCode) : why;
}

// Private network and mount namespaces (the tests run as root) in which the name
// server never answers: the stop and the time-out still end the request at once,
// without waiting for the lookup.
TEST_F(HttpClientStops, AStalledNameLookupEndsWithTheStopOrTheTimeOut) {
  if (const std::string refused = namespacesRefused(); !refused.empty()) {
    GTEST_SKIP() << "this machine refuses user and network namespaces (unshare -rnm: " << refused << ")";
  }
  const std::string helper = std::string(DEZE_BINARY_DIR) + "/stalled_lookup";
  const ShellResult run = runShellCommand("", "unshare -rnm " + shellQuote(helper) + " " + shellQuote(tmp.path()), 60);
  ASSERT_FALSE(run.timedOut) << "the helper did not end within 60 s:\n" << run.output;
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<LookupCase> cases = lookupCases(run.output);
  ASSERT_EQ(cases.size(), 2u) << run.output;
  EXPECT_EQ(cases[0].name, "cancel");
  EXPECT_LT(cases[0].milliseconds, 1800) << run.output;
  EXPECT_EQ(cases[0].failure, static_cast<int>(HttpFailure::Cancelled)) << run.output;
  EXPECT_EQ(cases[0].error, "cancelled");
  EXPECT_EQ(cases[1].name, "timeout");
  EXPECT_GE(cases[1].milliseconds, 900) << run.output;
  EXPECT_LT(cases[1].milliseconds, 2800) << run.output;
  EXPECT_EQ(cases[1].failure, static_cast<int>(HttpFailure::TimedOut)) << run.output;
  EXPECT_EQ(cases[1].error.rfind("No complete answer from the server at ", 0), 0u) << cases[1].error;
  EXPECT_TRUE(cases[1].error.ends_with(" within the time-out of 1 seconds")) << cases[1].error;
}

TEST_F(HttpClientStops, ACloseDelimitedBodyIsCompleteOnlyWhenTheServerClosesIt) {
  test::LoopbackListener closing(closeDelimited(true));
  HttpRequest request;
  request.url = loopbackUrl("http", closing.port());
  const HttpResponse whole = httpPerform(request);
  EXPECT_EQ(whole.status, 200) << whole.error;
  EXPECT_EQ(whole.body, "the first part");
  // Streamed to a handler, a stop after the first part is a stop, not the end.
  test::LoopbackListener stalling(closeDelimited(false));
  std::atomic<bool> stop{false};
  std::string seen;
  request.url = loopbackUrl("http", stalling.port());
  request.cancelFlag = &stop;
  request.onData = [&](std::string_view data) {
    seen.append(data);
    stop = true;
    return true;
  };
  const HttpResponse cut = httpPerform(request);
  EXPECT_EQ(cut.status, 0);
  EXPECT_TRUE(cut.cancelled);
  EXPECT_EQ(seen, "the first part");
}

}  // namespace
}  // namespace deze
