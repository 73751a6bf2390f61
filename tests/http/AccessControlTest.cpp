/*
 * Tests the access checks from one decision up to a running server. A table of single requests
 * goes through AccessPolicy::decide, followed by checks on the helpers for token comparison,
 * cookie parsing and loopback detection, and on the token file kept under a home folder, including
 * forked processes that create it at the same moment. The last tests start a real HttpServer on a
 * thread and reach it with httplib clients, raw sockets and child processes running as another
 * user. Tests that need root or a second non-loopback IPv4 address skip themselves when these are
 * missing.
 */
#include "http/AccessControl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "HttpServerTestAccess.h"
#include "http/HttpServer.h"
#include "net/ToolRequestMark.h"
#include "platform/PlatformCycle.h"
#include "routes/Routes.h"
#include "support/ChildAsUser.h"
#include "support/Eventually.h"
#include "support/IsolatedHome.h"
#include "support/RawConnection.h"
#include "support/RouteDispatch.h"
#include "support/TempDir.h"

namespace deze {
namespace {

// Same length as a token the program generates (64, as checked below); cases derive wrong tokens
// from it: a 63-character prefix, and 64 copies of another letter.
const std::string kToken(64, 'a');

// ---- The decision on one request ----

struct DecisionCase {
  // Also becomes the generated test name, through the lambda at the end of the instantiation.
  const char* name;
  std::string method;
  std::string peer;
  std::string host;
  // std::nullopt sends no Origin header at all, which is not the same as the literal text "null"
  // that browsers send.
  std::optional<std::string> origin;
  // The token as sent in the token header; empty means none was sent.
  std::string header;
  std::string cookie;
  // The token as given in the page's query string.
  std::string query;
  AccessVerdict verdict;
  // Whether the decision should ask to set the token cookie; only a remote GET that carries the
  // token in the query expects it.
  bool setCookie = false;
};

class AccessDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(AccessDecisionTest, Decides) {
  const DecisionCase& c = GetParam();
  // The policy's token, one extra allowed origin and the machine name; "MachineNameAnyCase" sends
  // "mybox" and still passes, so the name is compared without regard to case.
  const AccessPolicy policy(kToken, "https://app.example", "MyBox");
  // The last member is the list of Host headers as received; here it holds a single copy of the
  // host, so repeated-Host handling is left to the test further down.
  AccessRequest request{c.method, c.peer, c.host, c.origin, c.header, c.cookie, c.query, {c.host}};
  const AccessDecision decision = policy.decide(request);
  EXPECT_EQ(decision.verdict, c.verdict);
  EXPECT_EQ(decision.setTokenCookie, c.setCookie);
}

// Another cookie comes first, so the token must be found by its name, not by its position.
const std::string kCookie = std::string("theme=dark; ") + kAccessTokenCookie + "=" + kToken;

INSTANTIATE_TEST_SUITE_P(
    Table, AccessDecisionTest,
    ::testing::Values(DecisionCase{"SameOrigin", "POST", "127.0.0.1", "localhost:8080",
                                   "http://localhost:8080", "", "", "", AccessVerdict::Allowed},
                      DecisionCase{"NoOriginCommandLine", "POST", "127.0.0.1", "127.0.0.1:8080", std::nullopt,
                                   "", "", "", AccessVerdict::Allowed},
                      DecisionCase{"ConfiguredOrigin", "POST", "127.0.0.1", "localhost:8080",
                                   "https://app.example", "", "", "", AccessVerdict::Allowed},
                      DecisionCase{"ForeignOrigin", "POST", "127.0.0.1", "localhost:8080",
                                   "https://evil.example", "", "", "", AccessVerdict::ForeignOrigin},
                      DecisionCase{"NullOrigin", "POST", "127.0.0.1", "localhost:8080", "null", "", "", "",
                                   AccessVerdict::ForeignOrigin},
                      DecisionCase{"OtherPortOfLocalhost", "GET", "127.0.0.1", "localhost:8080",
                                   "http://localhost:3000", "", "", "", AccessVerdict::ForeignOrigin},
                      DecisionCase{"DefaultPortLeftOut", "GET", "127.0.0.1", "localhost:80",
                                   "http://localhost", "", "", "", AccessVerdict::Allowed},
                      DecisionCase{"ForeignHostRebound", "GET", "127.0.0.1", "evil.example:8080",
                                   "http://evil.example:8080", "", "", "", AccessVerdict::ForeignHost},
                      DecisionCase{"ForeignHostNoOrigin", "GET", "127.0.0.1", "evil.example", std::nullopt,
                                   "", "", "", AccessVerdict::ForeignHost},
                      DecisionCase{"LocalhostLookalike", "GET", "127.0.0.1", "localhost.evil.example",
                                   std::nullopt, "", "", "", AccessVerdict::ForeignHost},
                      DecisionCase{"TokenDoesNotExcuseForeignHost", "GET", "127.0.0.1", "evil.example",
                                   std::nullopt, kToken, "", "", AccessVerdict::ForeignHost},
                      DecisionCase{"SubdomainOfLocalhost", "GET", "127.0.0.1", "app.localhost:8080",
                                   std::nullopt, "", "", "", AccessVerdict::Allowed},
                      DecisionCase{"LoopbackLiteral", "GET", "127.0.0.1", "127.4.5.6:8080", std::nullopt, "",
                                   "", "", AccessVerdict::Allowed},
                      DecisionCase{"Ipv6Loopback", "GET", "::1", "[::1]:8080", "http://[::1]:8080", "", "",
                                   "", AccessVerdict::Allowed},
                      DecisionCase{"MachineNameAnyCase", "GET", "127.0.0.1", "mybox:8080", std::nullopt, "",
                                   "", "", AccessVerdict::Allowed},
                      DecisionCase{"MappedLoopbackPeerChecksHost", "GET", "::ffff:127.0.0.1", "evil.example",
                                   std::nullopt, "", "", "", AccessVerdict::ForeignHost},
                      DecisionCase{"RemoteWithoutToken", "GET", "192.0.2.9", "mybox:8080", std::nullopt, "",
                                   "", "", AccessVerdict::TokenRequired},
                      DecisionCase{"RemoteWrongToken", "GET", "192.0.2.9", "mybox:8080", std::nullopt,
                                   std::string(64, 'b'), "", "", AccessVerdict::TokenRequired},
                      DecisionCase{"RemoteTokenPrefix", "GET", "192.0.2.9", "mybox:8080", std::nullopt,
                                   kToken.substr(0, 63), "", "", AccessVerdict::TokenRequired},
                      DecisionCase{"RemoteHeaderToken", "POST", "192.0.2.9", "anything:8080", std::nullopt,
                                   kToken, "", "", AccessVerdict::Allowed},
                      DecisionCase{"RemoteCookieToken", "POST", "192.0.2.9", "mybox:8080",
                                   "http://mybox:8080", "", kCookie, "", AccessVerdict::Allowed},
                      DecisionCase{"RemoteOpensPageWithToken", "GET", "192.0.2.9", "mybox:8080", std::nullopt,
                                   "", "", kToken, AccessVerdict::Allowed, true},
                      DecisionCase{"RemoteQueryTokenOnlyOpensPages", "POST", "192.0.2.9", "mybox:8080",
                                   std::nullopt, "", "", kToken, AccessVerdict::TokenRequired},
                      DecisionCase{"RemoteForeignOriginWithToken", "POST", "192.0.2.9", "mybox:8080",
                                   "https://evil.example", kToken, "", "", AccessVerdict::ForeignOrigin},
                      DecisionCase{"UnparsablePeerNeedsToken", "GET", "", "localhost", std::nullopt, "", "",
                                   "", AccessVerdict::TokenRequired}),
    [](const auto& info) { return std::string(info.param.name); });

// With an empty configured token, a cookie with an empty value must not match, since two empty
// tokens never compare equal (see TokensCompareWholly).
TEST(AccessPolicyTest, EmptyTokenLetsNoRemotePeerIn) {
  const AccessPolicy policy("", "", "box");
  AccessRequest request{"GET", "192.0.2.9", "box", std::nullopt, "", std::string(kAccessTokenCookie) + "=",
                        "",    {"box"}};
  EXPECT_EQ(policy.decide(request).verdict, AccessVerdict::TokenRequired);
}

// A Host header must arrive exactly once and carry no percent sign or control character. Every
// case sends the right token, so the BadHost verdicts here come from the Host header alone, even
// for the remote peer in the last case.
TEST(AccessPolicyTest, MalformedOrRepeatedHostIsABadRequest) {
  const AccessPolicy policy(kToken, "", "box");
  struct Case {
    const char* name;
    std::vector<std::string> hosts;  // as received
    std::string peer;
    AccessVerdict verdict;
  };
  // "RawNul" passes an explicit length so the embedded NUL stays in the string; the const char*
  // constructor would stop at it.
  const Case cases[] = {
      {"Plain", {"localhost:8080"}, "127.0.0.1", AccessVerdict::Allowed},
      {"Absent", {}, "127.0.0.1", AccessVerdict::Allowed},
      {"PercentEncodedNul", {"localhost%00.evil.example"}, "127.0.0.1", AccessVerdict::BadHost},
      {"PercentAlone", {"localhost%2e"}, "127.0.0.1", AccessVerdict::BadHost},
      {"RawNul", {std::string("localhost\0.evil", 16)}, "127.0.0.1", AccessVerdict::BadHost},
      {"Tab", {"localhost\t.evil"}, "127.0.0.1", AccessVerdict::BadHost},
      {"Delete", {"localhost\x7f"}, "127.0.0.1", AccessVerdict::BadHost},
      {"Escape", {"local\x1bhost"}, "127.0.0.1", AccessVerdict::BadHost},
      {"TwoHosts", {"localhost", "evil.example"}, "127.0.0.1", AccessVerdict::BadHost},
      {"TwoSameHosts", {"localhost", "localhost"}, "127.0.0.1", AccessVerdict::BadHost},
      {"RemoteWithTokenTwoHosts", {"box", "box"}, "192.0.2.9", AccessVerdict::BadHost},
  };
  for (const auto& c : cases) {
    AccessRequest request;
    request.method = "GET";
    request.peerAddress = c.peer;
    request.hostHeaders = c.hosts;
    // With no Host header at all, host stays empty; "Absent" shows that a loopback peer is still
    // allowed then.
    if (!c.hosts.empty()) request.host = c.hosts.front();
    request.tokenHeader = kToken;
    const AccessDecision decision = policy.decide(request);
    EXPECT_EQ(decision.verdict, c.verdict) << c.name;
    // Only BadHost has its status and text checked here; the other refusals are mapped in the next
    // test.
    if (c.verdict == AccessVerdict::BadHost) {
      EXPECT_EQ(decision.status(), 400) << c.name;
      EXPECT_EQ(decision.error(), "bad Host header") << c.name;
    }
  }
}

// A default-built decision counts as allowed and answers 200. The host and origin refusals share
// 403, while a missing token gives 401, the status that asks for credentials.
TEST(AccessPolicyTest, RefusalsCarryStatusAndError) {
  AccessDecision decision;
  EXPECT_EQ(decision.status(), 200);
  decision.verdict = AccessVerdict::ForeignOrigin;
  EXPECT_EQ(decision.status(), 403);
  decision.verdict = AccessVerdict::ForeignHost;
  EXPECT_EQ(decision.status(), 403);
  decision.verdict = AccessVerdict::TokenRequired;
  EXPECT_EQ(decision.status(), 401);
  EXPECT_FALSE(decision.error().empty());
}

// The cookie value is the bare token, followed by attributes that keep scripts from reading it and
// other sites from sending it.
TEST(AccessPolicyTest, CookieIsHttpOnlyAndStrict) {
  const AccessPolicy policy(kToken, "", "box");
  const std::string cookie = policy.tokenCookie();
  EXPECT_TRUE(cookie.starts_with(std::string(kAccessTokenCookie) + "=" + kToken + ";"));
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
}

// Both length and content must match: a prefix or extension is refused. Two empty strings are also
// unequal, so an empty token can never be matched.
TEST(AccessHelpersTest, TokensCompareWholly) {
  EXPECT_TRUE(accessTokensEqual("abc", "abc"));
  EXPECT_FALSE(accessTokensEqual("abd", "abc"));
  EXPECT_FALSE(accessTokensEqual("ab", "abc"));
  EXPECT_FALSE(accessTokensEqual("abcd", "abc"));
  EXPECT_FALSE(accessTokensEqual("", ""));
}

// Names match whole, with or without a space after ';': "ab=1" is not "b". A missing name or an
// empty header gives an empty string.
TEST(AccessHelpersTest, CookieValues) {
  EXPECT_EQ(cookieValue("a=1; b=2", "b"), "2");
  EXPECT_EQ(cookieValue("a=1;b=2", "a"), "1");
  EXPECT_EQ(cookieValue("ab=1; b=2", "b"), "2");
  EXPECT_EQ(cookieValue("xb=1", "b"), "");
  EXPECT_EQ(cookieValue("", "b"), "");
}

TEST(AccessHelpersTest, LoopbackAddressesAndHosts) {
  for (const char* address : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackAddress(address)) << address;
  for (const char* address : {"192.0.2.1", "10.0.0.1", "::", "::ffff:10.0.0.1", "localhost", ""})
    EXPECT_FALSE(isLoopbackAddress(address)) << address;
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(isLoopbackHost("192.0.2.2"));
}

class AccessTokenFileTest : public test::TempDirTest {};

// The token is 64 lowercase hex characters, stored in .reveruroz/access_token under the given home
// with owner-only mode 0600. A second load returns the stored value rather than a new one, while
// two fresh tokens differ.
TEST_F(AccessTokenFileTest, CreatedOwnerOnlyAndKept) {
  const std::string first = loadOrCreateAccessToken(tmp.path());
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(tmp.file(".reveruroz/access_token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(loadOrCreateAccessToken(tmp.path()), first);
  EXPECT_NE(generateAccessToken(), generateAccessToken());
}

// Content that is not a valid token is replaced, and the new token is written back to the same
// file.
TEST_F(AccessTokenFileTest, DamagedFileIsReplaced) {
  tmp.write(".reveruroz/access_token", "short");
  const std::string token = loadOrCreateAccessToken(tmp.path());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(tmp.read(".reveruroz/access_token"), token);
}

// The tokens that `starts` processes starting at the same moment on `home` settle on,
// each as it would print it.
std::vector<std::string> tokensOfStartsAtOnce(const std::string& home, int starts) {
  // go holds every child back until the parent closes its write end; answers collects one line per
  // child.
  int go[2];
  int answers[2];
  // On failure no tokens come back, and the caller's size check then fails.
  if (::pipe(go) != 0 || ::pipe(answers) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < starts; ++i) {
    const pid_t child = ::fork();
    // The child closes its inherited write end of go. Otherwise it would itself keep a writer
    // open, and its read would never see end-of-file.
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      // Returns 0 only once every write end of go is closed, so all children start loading at
      // about the same moment.
      [[maybe_unused]] const ssize_t started = ::read(go[0], &byte, 1);  // the end of the pipe: everyone goes
      const std::string token = loadOrCreateAccessToken(home) + "\n";
      // A single write of 65 bytes is far below PIPE_BUF, so POSIX keeps it atomic and lines from
      // different children never interleave.
      [[maybe_unused]] const ssize_t told = ::write(answers[1], token.data(), token.size());
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(answers[1]);
  std::string all;
  char buffer[4096];
  // Reads until end-of-file, that is, until every child has written and exited.
  for (ssize_t n; (n = ::read(answers[0], buffer, sizeof buffer)) > 0;)
    all.append(buffer, static_cast<std::size_t>(n));
  ::close(answers[0]);
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  std::vector<std::string> tokens;
  // Splits the collected text on newlines; a child that died without writing leaves fewer entries
  // than starts.
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    tokens.push_back(all.substr(start, end - start));
  return tokens;
}

// Each round uses a fresh home so that every start is a first start. All six processes must print
// exactly the token that ended up stored, and the folder's first entry must be the token file.
TEST_F(AccessTokenFileTest, FirstStartsAtOnceAllUseTheOneTokenStored) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "home" + std::to_string(round);
    const std::string home = tmp.file(name);
    const std::vector<std::string> tokens = tokensOfStartsAtOnce(home, 6);
    ASSERT_EQ(tokens.size(), 6u);
    const std::string stored = tmp.read(name + "/.reveruroz/access_token");
    for (const std::string& token : tokens) EXPECT_EQ(token, stored);
    EXPECT_EQ(std::filesystem::directory_iterator(home + "/.reveruroz")->path().filename(), "access_token")
        << "no temporary file is left";
  }
}

// ---- The checks on a started server ----

// An IPv4 address of this machine other than loopback, or "".
std::string secondLocalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  // Stops at the first match; entries without an address, of another family, or down are skipped.
  for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

class StartedServer {
 public:
  // Port 0 lets the system choose a free port, which tests read back with server.port(). start
  // runs on its own thread and keeps it busy until stop. The constructor waits up to 5 s for the
  // listening socket, and stdout is captured over that span to keep the start-up banner.
  explicit StartedServer(const std::string& host)
      : server(makeConfig(host), chatAndLinkRoutes(platform), platformLoop(platform)) {
    ::testing::internal::CaptureStdout();
    thread = std::thread([this] { started = server.start(); });
    ready = server.waitUntilListening(std::chrono::seconds(5));
    banner = ::testing::internal::GetCapturedStdout();  // may hold log lines too
  }
  // stop must come before join, or the serving thread would never return from start.
  ~StartedServer() {
    server.stop();
    thread.join();
  }
  static ServeConfig makeConfig(const std::string& host) {
    ServeConfig config;
    config.host = host;
    config.port = 0;
    return config;
  }
  // Members are built in declaration order and destroyed in reverse, so this outlives the server
  // built from it in the initializer.
  PlatformState platform;  // first: the server uses it to the end
  HttpServer server;
  std::thread thread;
  bool started = false;
  bool ready = false;
  std::string banner;
};

// headers and path are sent as given, status is the expected answer.
struct WireCase {
  const char* name;
  httplib::Headers headers;
  std::string path;
  int status;
};

// The server's home is the temporary folder, so its token file is the one the tests read from tmp
// at .reveruroz/access_token.
class AccessOnTheWireTest : public test::TempDirTest {
 protected:
  test::IsolatedHome env{tmp.path()};
};

// Sends `request` to 127.0.0.1:`port` from a child process that runs as `uid`, and
// returns the start of the answer ("" when none came within a few seconds).
std::string exchangeAsUser(uid_t uid, int port, const std::string& request) {
  // Runs inside the child; a failed connect or send yields an empty answer, and at most 512 bytes
  // are read within 5 s.
  const auto exchange = [&] {
    test::RawConnection connection(port);
    if (!connection.connected() || !connection.send(request)) return std::string();
    return connection.receive(std::chrono::seconds(5), 512);
  };
  // If the child produces no output within 10 s, the result is an empty string.
  return test::outputOfChildAs(uid, exchange, std::chrono::seconds(10)).value_or("");
}

// A request the program's tools made (on the model's behalf) carries their mark: the
// server's own user on loopback then needs the token as another user would, so that a
// fetched page cannot have the model read this user's own API.
TEST_F(AccessOnTheWireTest, ToolMarkedRequestsOfTheServersOwnUserNeedTheToken) {
  // Never started: requests are dispatched straight to the handler chain, with one route added so
  // a request that passes the checks answers 200 "reached".
  HttpServer server(StartedServer::makeConfig("127.0.0.1"), {});
  HttpServerTestAccess::addRoute(server, RouteMethod::Get, "/api/x", [](const IncomingRequest&, HttpReply& res) {
    res.setContent("reached", "text/plain");
  });
  // The same token the server checks, since both read it from the isolated home.
  const std::string token = loadOrCreateAccessToken(tmp.path());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // "Plain" passes without a token, so a local request counts as the server's own user. The mark
  // header, whatever its value (even empty), then demands the right token, and a wrong one is
  // still 401.
  const Case cases[] = {
      {"Plain", {}, 200},
      {"Marked", {{kToolRequestMarkHeader, "1"}}, 401},
      {"MarkedWithAnyValue", {{kToolRequestMarkHeader, ""}}, 401},
      {"MarkedWithTheToken", {{kToolRequestMarkHeader, "1"}, {kAccessTokenHeader, token}}, 200},
      {"MarkedWithAWrongToken", {{kToolRequestMarkHeader, "1"}, {kAccessTokenHeader, std::string(64, '0')}}, 401},
  };
  for (const Case& c : cases) {
    IncomingRequest request = test::localRequest("GET", "/api/x");
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    const HttpReply reply = test::dispatch(server, std::move(request));
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "reached") << c.name;
    }
  }
}

// Another user of the machine reaches the loopback address too: it is a remote peer and
// needs the token; the server's own user does not.
TEST_F(AccessOnTheWireTest, LoopbackPeerOfAnotherUserNeedsTheToken) {
  // Only root can switch a child process to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  StartedServer running("127.0.0.1");
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  const std::string token = loadOrCreateAccessToken(tmp.path());
  // Host localhost passes the host check; Connection: close makes the server end the connection
  // after one answer.
  const std::string plain = "GET /api/x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string withToken = "GET /api/x HTTP/1.1\r\nHost: localhost\r\nX-Access-Token: " + token +
                                "\r\nConnection: close\r\n\r\n";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t uid;
    std::string request;
    const char* status;
  };
  // The started server has no /api/x route, so 404 means the checks were passed; only another user
  // without the token is stopped at 401.
  const Case cases[] = {
      {"OtherUserWithoutToken", kNobody, plain, "HTTP/1.1 401"},
      {"OtherUserWithToken", kNobody, withToken, "HTTP/1.1 404"},
      {"ServerUser", ::geteuid(), plain, "HTTP/1.1 404"},
  };
  for (const Case& c : cases) {
    // Only the status line's start is compared; the rest of the answer is shown on failure.
    const std::string answer = exchangeAsUser(c.uid, port, c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 80);
  }
}

TEST_F(AccessOnTheWireTest, LoopbackPeer) {
  StartedServer running("127.0.0.1");
  ASSERT_TRUE(running.ready);
  const std::string self = "127.0.0.1:" + std::to_string(running.server.port());
  // 404 means the request passed the checks and reached routing (no route there).
  const WireCase cases[] = {
      {"SameOrigin", {{"Origin", "http://" + self}}, "/api/x", 404},
      {"NoOrigin", {}, "/api/x", 404},
      {"ForeignOrigin", {{"Origin", "https://evil.example"}}, "/api/x", 403},
      {"ForeignHost", {{"Host", "evil.example:1234"}}, "/api/x", 403},
  };
  httplib::Client client("127.0.0.1", running.server.port());
  for (const auto& c : cases) {
    // httplib sends its own Host header unless a case supplies one, as "ForeignHost" does.
    auto res = client.Post(c.path, c.headers, "{}", "text/plain");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status != 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.name;
      EXPECT_TRUE(nlohmann::json::parse(res->body).contains("error")) << c.name;
    }
  }
  // Listening on loopback alone, the banner prints no link that carries the token.
  EXPECT_EQ(running.banner.find("?token="), std::string::npos);
}

// The server listens on a second address of this machine, so the test's own
// connection arrives from a peer address that is not loopback.
TEST_F(AccessOnTheWireTest, NonLoopbackPeerNeedsToken) {
  const std::string address = secondLocalAddress();
  if (address.empty()) GTEST_SKIP() << "no second local address; the decision table covers remote peers";
  StartedServer running(address);
  ASSERT_TRUE(running.ready);
  // The server created this file when it started in the isolated home.
  const std::string token = tmp.read(".reveruroz/access_token");
  ASSERT_EQ(token.size(), 64u);

  // The banner must offer this exact link: the listening address, the chosen port and the token as
  // a query.
  const std::string url =
      "http://" + address + ":" + std::to_string(running.server.port()) + "/?token=" + token;
  EXPECT_NE(running.banner.find("Open from another machine: " + url), std::string::npos) << running.banner;

  const std::string cookie = std::string(kAccessTokenCookie) + "=" + token;
  // Any of the three token carriers lets the request reach routing at "/" (404). Only the query
  // form answers with the cookie, so the browser keeps sending the token afterwards.
  const WireCase cases[] = {
      {"NoToken", {}, "/", 401},
      {"WrongToken", {{kAccessTokenHeader, std::string(64, '0')}}, "/", 401},
      {"HeaderToken", {{kAccessTokenHeader, token}}, "/", 404},
      {"CookieToken", {{"Cookie", cookie}}, "/", 404},
      {"QueryToken", {}, "/?token=" + token, 404},
  };
  httplib::Client client(address, running.server.port());
  for (const auto& c : cases) {
    auto res = client.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_TRUE(nlohmann::json::parse(res->body).contains("error")) << c.name;
    }
    const std::string setCookie = res->get_header_value("Set-Cookie");
    if (std::string(c.name) == "QueryToken") {
      EXPECT_TRUE(setCookie.starts_with(cookie + ";")) << setCookie;
      EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
      EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
    } else {
      EXPECT_EQ(setCookie, "") << c.name;
    }
  }
}

// A TCP connection to `address`:`port` that has sent the start of a request head.
std::unique_ptr<test::RawConnection> openSlowConnection(const std::string& address, int port) {
  // The unfinished request head keeps the server waiting on the connection, so each one stays open
  // and counted.
  auto connection = std::make_unique<test::RawConnection>(port, address);
  if (connection->connected()) connection->send("GET / HTTP/1.1\r\nHo");
  return connection;
}

TEST_F(AccessOnTheWireTest, OneRemotePeerHoldsOnlyAFewConnections) {
  const std::string address = secondLocalAddress();
  if (address.empty()) GTEST_SKIP() << "no second local address to connect from";
  StartedServer running("0.0.0.0");
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  const std::size_t limit = ConnectionLimits{}.maxConnectionsPerRemotePeer;

  std::vector<std::unique_ptr<test::RawConnection>> held;
  for (std::size_t i = 0; i < limit; ++i) {
    held.push_back(openSlowConnection(address, port));
    ASSERT_TRUE(held.back()->connected());
  }
  // Waits until the server has accepted all held connections, so the next one is counted against
  // the same peer.
  ASSERT_TRUE(test::eventually([&] { return test::serverHasTakenUp(port, held); }))
      << "the server did not take up the held connections";
  // A 1 ms look only confirms none of them was already closed.
  for (auto& connection : held)
    EXPECT_FALSE(connection->closedWithin(std::chrono::milliseconds(1))) << "a held connection closed";

  // One more from the same peer is closed at once; loopback clients are still served.
  auto extra = openSlowConnection(address, port);
  ASSERT_TRUE(extra->connected());
  // The connection over the limit must be closed within 2 s.
  EXPECT_TRUE(extra->closedWithin(std::chrono::seconds(2)));
  extra.reset();
  // The loopback peer is counted apart from the remote one, and 404 shows it still passed the
  // checks.
  httplib::Client local("127.0.0.1", port);
  auto res = local.Get("/api/status-of-nothing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  // Once one of them goes, the peer may open another: as soon as the server has seen
  // the close, which a loaded machine may take a while to get to.
  held.pop_back();
  httplib::Client remote(address, port);
  httplib::Result answer = remote.Get("/");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A refusal is a close, or a 503 where the answer fits.
  while ((!answer || answer->status == 503) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = remote.Get("/");
  }
  ASSERT_TRUE(answer) << "the peer was still refused 10 s after one of its connections closed";
  // Once the connection limit no longer stops it, the peer still has no token, so 401 is the
  // expected answer.
  EXPECT_EQ(answer->status, 401);
}

}  // namespace
}  // namespace deze
