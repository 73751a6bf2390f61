// Linking to the platform account, unlinking, and the balance, against the fake platform.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "files/FileIo.h"
#include "logging/LogBuffer.h"
#include "net/HttpClient.h"
#include "platform/PlatformCycle.h"
#include "platform/PlatformLink.h"
#include "routes/PlatformTestFixture.h"
#include "support/ChatStreamClient.h"
#include "support/EnvGuard.h"
#include "support/FakeConnectProxy.h"
#include "support/FakeSocksProxy.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/ReadOnlyFolder.h"
#include "support/RealProxy.h"
#include "support/TestCertificates.h"
#include "support/TestTlsServer.h"
#include "support/TlsFront.h"
#include "support/WholeFile.h"

namespace deze {
namespace {

using json = nlohmann::json;
using test::FakePlatformServer;
using test::FakeReply;
using test::PlatformFault;
using test::PlatformPaths;
using test::PlatformTest;

// The newest event-log entry with this message, or null.
json logEntry(const std::string& message) {
  for (const json& entry : LogBuffer::instance().getEntries(200, 0))
    if (entry.value("message", "") == message) return entry;
  return nullptr;
}

class ConnectTest : public PlatformTest {};

TEST_F(ConnectTest, LinksTheNodeAndStoresTheLogin) {
  LogBuffer::instance().clear();
  workspace.write("package.json", "{}");
  platform.setAccount(4242, "ada@example.test");
  start();
  auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1","label":"laptop"})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(res->body),
            json({{"connected", true},
                  {"email", "ada@example.test"},
                  {"node_id", storedLogin()["node_id"]},
                  {"success", true}}));

  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kVerifyKey).json(), json({{"agent_key", "agent-key-1"}}));
  const json registration = platform.lastRequestTo(PlatformPaths::kRegister).json();
  const std::string nodeId = registration.value("node_id", "");
  EXPECT_TRUE(validClientNodeId(nodeId)) << nodeId;
  EXPECT_EQ(registration["agent_key"], "agent-key-1");
  EXPECT_EQ(registration["label"], "laptop");
  EXPECT_EQ(registration["workspace"], workspace.path());
  EXPECT_EQ(registration["port"], server->server.port());
  EXPECT_EQ(registration["capabilities"], json({"chat", "file_ops", "nodejs"}));
  EXPECT_FALSE(registration.value("hostname", "").empty());
  EXPECT_FALSE(platform.lastRequestTo(PlatformPaths::kRegister).hasHeader("Authorization"));

  const json login = storedLogin();
  EXPECT_EQ(login["agent_key"], "agent-key-1");
  EXPECT_EQ(login["node_id"], nodeId);
  EXPECT_EQ(login["platform_url"], platform.baseUrl());
  EXPECT_EQ(login["user_id"], 4242);
  EXPECT_EQ(login["email"], "ada@example.test");

  const json entry = logEntry("Connected to platform");
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["level"], "info");
  EXPECT_EQ(entry["category"], "api");
  EXPECT_EQ(entry["details"], json({{"email", "ada@example.test"}, {"node_id", nodeId}}));
  EXPECT_EQ(LogBuffer::instance().getEntries(200, 0).dump().find("agent-key-1"), std::string::npos);
}

TEST_F(ConnectTest, KeepsAStoredNodeIdOnlyWhenItHasTheStrictForm) {
  start();
  const struct {
    const char* stored;
    bool kept;
  } cases[] = {
      {"node_00aabbccddee", true},
      {"node_ABCDEF012345", false},      // upper case
      {"node_0123456789abcdef", false},  // 16 digits
      {"node_0123456789a", false},       // 11 digits
      {"", false},
  };
  for (const auto& c : cases) {
    storeLogin({{"agent_key", "old"},
                {"node_id", c.stored},
                {"access_token", "acc"},
                {"refresh_token", "ref"},
                {"expires_at", 99},
                {"email", "old@example.test"}});
    auto res = post("/api/auth/connect", R"({"api_key":"agent-key-2"})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << c.stored;
    const json registration = platform.lastRequestTo(PlatformPaths::kRegister).json();
    const json login = storedLogin();
    if (c.kept) {
      EXPECT_EQ(registration["node_id"], c.stored);
    } else {
      EXPECT_NE(registration["node_id"], c.stored);
      EXPECT_TRUE(validClientNodeId(registration["node_id"])) << registration["node_id"];
    }
    EXPECT_EQ(login["node_id"], registration["node_id"]) << c.stored;
    // Members a connect does not set are kept; those the verification gives are replaced.
    EXPECT_EQ(login["access_token"], "acc");
    EXPECT_EQ(login["refresh_token"], "ref");
    EXPECT_EQ(login["expires_at"], 99);
    EXPECT_EQ(login["email"], "dev@example.test");
    EXPECT_EQ(login["agent_key"], "agent-key-2");
  }
}

TEST_F(ConnectTest, TakesThePlatformsNodeIdOnlyOfTheStrictForm) {
  start();
  const struct {
    json reply;
    bool taken;
  } cases[] = {
      {{{"node_id", "node_fedcba987654"}, {"welcome", "hi"}}, true},
      {{{"node_id", "NODE-7"}, {"welcome", "hi"}}, false},
      {{{"node_id", ""}}, false},
  };
  for (const auto& c : cases) {
    platform.enqueue("POST", PlatformPaths::kRegister, FakeReply::json(200, c.reply));
    auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1"})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string proposed = platform.lastRequestTo(PlatformPaths::kRegister).json()["node_id"];
    const std::string stored = c.taken ? c.reply["node_id"].get<std::string>() : proposed;
    EXPECT_EQ(storedLogin()["node_id"], stored);
    // The reply names the id that was stored (and that the heartbeats carry).
    json expected = c.reply;
    expected["connected"] = true;
    expected["email"] = storedLogin()["email"];
    expected["node_id"] = stored;
    EXPECT_EQ(json::parse(res->body), expected);
  }
  // A registration reply that is not JSON counts as an empty object.
  platform.enqueue("POST", PlatformPaths::kRegister, FakeReply::text(200, "registered"));
  auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, json({{"connected", true}, {"email", storedLogin()["email"]}, {"node_id", storedLogin()["node_id"]}}).dump());
}

struct FailureRow {
  const char* name;
  const char* body = nullptr;  // a valid request when null
  std::optional<FakeReply> verify;
  std::optional<FakeReply> registration;
  int status;
  std::string reply;  // exact answer text
};

TEST_F(ConnectTest, FailuresAnswerAndStoreNothing) {
  const FailureRow rows[] = {
      {"not JSON", "{nope", {}, {}, 400, R"({"error":"invalid JSON"})"},
      {"no key", "{}", {}, {}, 400, R"({"error":"api_key required"})"},
      {"empty key", R"({"api_key":""})", {}, {}, 400, R"({"error":"api_key required"})"},
      {"verify refused with JSON",
       {},
       FakeReply::json(403, {{"error", "suspended"}}),
       {},
       403,
       R"({"error":"suspended"})"},
      {"verify refused with HTML",
       {},
       FakeReply::text(502, "<html>bad</html>", "text/html"),
       {},
       502,
       R"({"error":"invalid agent key"})"},
      {"verify not JSON",
       {},
       FakeReply::text(200, "<html>ok</html>", "text/html"),
       {},
       500,
       R"({"error":"verify response parse error"})"},
      {"key not valid",
       {},
       FakeReply::json(200, {{"valid", false}, {"reason", "revoked"}}),
       {},
       401,
       R"({"reason":"revoked","valid":false})"},
      {"no valid member", {}, FakeReply::json(200, {{"user_id", 3}}), {}, 401, R"({"user_id":3})"},
      {"register refused with JSON",
       {},
       {},
       FakeReply::json(409, {{"error", "node limit"}}),
       409,
       R"({"error":"node limit"})"},
      {"register refused with HTML",
       {},
       {},
       FakeReply::text(503, "<html>down</html>", "text/html"),
       503,
       R"({"error":"failed to register node"})"},
      // Input of the wrong shape is a bare server failure.
      {"body not an object", R"([1])", {}, {}, 500, ""},
      {"key not text", R"({"api_key":5})", {}, {}, 500, ""},
      {"valid not boolean", {}, FakeReply::json(200, {{"valid", "yes"}}), {}, 500, ""},
      {"verification not an object", {}, FakeReply::json(200, json::array({true})), {}, 500, ""},
      {"user id not a number", {}, FakeReply::json(200, {{"valid", true}, {"user_id", "x"}}), {}, 500, ""},
      {"registration an array", {}, {}, FakeReply::json(200, json::array()), 500, ""},
      {"registration node id not text", {}, {}, FakeReply::json(200, {{"node_id", 5}}), 500, ""},
  };
  start();
  storeLogin({{"agent_key", "before"}, {"node_id", "node_aaaaaaaaaaaa"}, {"email", "before@example.test"}});
  const std::string before = storedLoginText();
  for (const FailureRow& row : rows) {
    if (row.verify) platform.enqueue("POST", PlatformPaths::kVerifyKey, *row.verify);
    if (row.registration) platform.enqueue("POST", PlatformPaths::kRegister, *row.registration);
    auto res = post("/api/auth/connect", row.body ? row.body : R"({"api_key":"agent-key-1"})");
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name;
    EXPECT_EQ(res->body, row.reply) << row.name;
    EXPECT_EQ(storedLoginText(), before) << row.name;
  }
}

// A platform that could not be reached is no refused key: the reply names the address
// tried and the transport's cause (certificates, proxies, a closed port), and nothing
// is stored.
TEST_F(ConnectTest, AnUnreachablePlatformIsAnsweredWithTheCause) {
  const test::TestTlsServer selfSigned(workspace.file("self-signed"), "IP:127.0.0.1");
  const test::TestTlsServer expired(workspace.file("expired"), "IP:127.0.0.1", "test server",
                                    test::CertificateAge::Expired);
  const test::TestTlsServer trusted(workspace.file("trusted"), "IP:127.0.0.1");
  const test::TestCertificates proxyCertificates =
      test::makeTestCertificates(workspace.file("proxy"), "DNS:elsewhere.test");
  test::FakeConnectProxy tunnel;
  const test::TlsFront httpsProxy(proxyCertificates.certFile, proxyCertificates.keyFile, tunnel.port());
  test::FakeConnectProxy closingProxy;
  test::ConnectAnswer closeAtConnect;
  closeAtConnect.head = "";
  closeAtConnect.opensTunnel = false;
  closingProxy.setConnectAnswer(closeAtConnect);
  test::FakeSocksProxy refusingSocks(test::SocksLogin::Refused);
  workspace.write("bundle.pem", readFile(expired.caFile()).value_or("") + readFile(trusted.caFile()).value_or("") +
                                    readFile(proxyCertificates.caFile).value_or(""));
  const std::string closed = FakePlatformServer::closedBaseUrl();
  const std::string closedAddress = closed.substr(std::string("http://").size());
  const auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };

  struct Row {
    std::string name;
    std::string platformUrl;
    std::pair<std::string, std::string> proxy;  // variable and value; none when the name is ""
    std::string cause;                          // how the reason starts, after the address
    std::string detail;                         // part of the library's own words
  };
  const Row rows[] = {
      {"a closed port", closed, {},
       "Could not connect to the server at " + closedAddress + " (name not found or connection refused)", ""},
      {"a self-signed certificate", "https://127.0.0.1:" + std::to_string(selfSigned.port()), {},
       "The certificate of the server at " + at(selfSigned.port()) + " was not accepted: ", "certificate"},
      {"an expired certificate", "https://127.0.0.1:" + std::to_string(expired.port()), {},
       "The certificate of the server at " + at(expired.port()) + " was not accepted: ", "expired"},
      {"a SOCKS5 proxy that refuses its password", platform.baseUrl(),
       {"all_proxy", "socks5://node:wrong@127.0.0.1:" + std::to_string(refusingSocks.port())},
       "The proxy at " + at(refusingSocks.port()) + " could not open the connection to the server at " +
           platform.baseUrl().substr(std::string("http://").size()) + ": ",
       "rejected"},
      {"an HTTPS proxy with a bad certificate", "https://127.0.0.1:" + std::to_string(trusted.port()),
       {"https_proxy", "https://127.0.0.1:" + std::to_string(httpsProxy.port())},
       "The certificate of the proxy at " + at(httpsProxy.port()) + " was not accepted: ", "subject name"},
      {"a proxy that closes at CONNECT", "https://127.0.0.1:" + std::to_string(trusted.port()),
       {"https_proxy", closingProxy.url()},
       "The proxy at " + at(closingProxy.port()) + " closed the connection without answering", ""},
  };
  start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::EnvGuard env;
    env.unsetProxyVariables().set("SSL_CERT_FILE", workspace.file("bundle.pem"));
    if (!row.proxy.first.empty()) env.set(row.proxy.first, row.proxy.second);
    context->updateConfig([&](ServeConfig& config) { config.platformUrl = row.platformUrl; });
    closeIdleHttpConnections();
    auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    const std::string error = json::parse(res->body, nullptr, false).value("error", "");
    const std::string start = "could not check the agent key: the platform at " + row.platformUrl +
                              " could not be reached: " + row.cause;
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    EXPECT_NE(error.find(row.detail), std::string::npos) << error;
    EXPECT_EQ(storedLoginText(), "");
  }
  EXPECT_TRUE(platform.requestsTo(PlatformPaths::kVerifyKey).empty()) << "the SOCKS proxy let nothing through";
}

TEST_F(ConnectTest, ARegistrationWithoutAnswerIsAnsweredWithTheCause) {
  // A registration that ends without an answer (the connection is cut) is a failed transfer.
  FakeReply cut = FakeReply::json(200, {{"success", true}});
  cut.cutAfter = 3;
  platform.enqueue("POST", PlatformPaths::kRegister, cut);
  start();
  auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(json::parse(res->body),
            json({{"error", "failed to register node: the platform at " + platform.baseUrl() +
                                " could not be reached: The connection to the server at " +
                                platform.baseUrl().substr(std::string("http://").size()) +
                                " was closed before the whole answer arrived"}}));
  EXPECT_EQ(storedLoginText(), "");
}

// A proxy on the way that answers in the platform's place (its 407, its refusal) says
// nothing of the key: the reply is a 502 naming the proxy, never the proxy's status,
// which a browser would take for a network failure.
TEST_F(ConnectTest, AProxysOwnAnswerIsNamedAsTheProxys) {
  start();
  const std::string empty = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  const std::pair<int, std::string> answers[] = {
      {407, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n" + empty},
      {403, "HTTP/1.1 403 Forbidden\r\nServer: squid/5.7\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\nVia: 1.1 " +
                test::machineName() + " (squid/5.7)\r\n" + empty},
  };
  for (const auto& [status, answer] : answers) {
    SCOPED_TRACE(status);
    test::FakeConnectProxy proxy;
    proxy.setOwnAnswer(answer);
    test::EnvGuard env;
    env.unsetProxyVariables().set("http_proxy", proxy.url());
    closeIdleHttpConnections();
    auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(json::parse(res->body),
              json({{"error", "could not check the agent key: the platform at " + platform.baseUrl() +
                                  " could not be reached: " +
                                  answeredStatusText(status, "127.0.0.1:" + std::to_string(proxy.port()))}}));
    EXPECT_EQ(storedLoginText(), "");
  }
  EXPECT_TRUE(platform.requestsTo(PlatformPaths::kVerifyKey).empty());
}

// The same through the real proxies the machine has.
TEST_F(ConnectTest, ARealProxysRefusalIsNamedAsTheProxys) {
  start();
  int tried = 0;
  for (const test::RealProxyKind kind : {test::RealProxyKind::Tinyproxy, test::RealProxyKind::Squid}) {
    if (!test::RealProxy::installed(kind)) continue;
    ++tried;
    SCOPED_TRACE(test::RealProxy::name(kind));
    for (const auto& [status, rules] : {std::pair{407, test::RealProxyRules{true, false}},
                                        std::pair{403, test::RealProxyRules{false, true}}}) {
      const test::RealProxy proxy(kind, workspace.path(), rules);
      ASSERT_TRUE(proxy.running()) << "the proxy did not start";
      test::EnvGuard env;
      env.unsetProxyVariables().set("http_proxy", proxy.url());
      closeIdleHttpConnections();
      auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1"})");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 502) << status;
      const std::string error = json::parse(res->body, nullptr, false).value("error", "");
      // Its answer, or the connection it ended at once (tinyproxy closes on a refused
      // client before it reads the request's body): either way the proxy is named.
      EXPECT_NE(error.find("proxy at " + proxy.hostPort()), std::string::npos) << status << ": " << error;
    }
  }
  EXPECT_EQ(storedLoginText(), "");
  if (tried == 0) GTEST_SKIP() << "neither tinyproxy nor squid is installed: the fake proxy's answers are tested above";
}

TEST_F(ConnectTest, ThePlatformAddressShownCarriesNoCredentials) {
  start(baseConfig("http://user:secret@127.0.0.1:1/base"));
  auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body.find("secret"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("the platform at http://127.0.0.1:1/base could not be reached"), std::string::npos)
      << res->body;
}

TEST_F(ConnectTest, FailedSaveAnswers500AndDeregisters) {
  // A folder in the login file's place makes every save fail.
  std::filesystem::create_directories(home.file(".reveruroz/auth.json/inside"));
  start();
  auto res = post("/api/auth/connect", R"({"api_key":"agent-key-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const json reply = json::parse(res->body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << res->body;
  EXPECT_FALSE(reply.value("error", "").empty());
  EXPECT_FALSE(reply.contains("connected"));
  const std::string nodeId = platform.lastRequestTo(PlatformPaths::kRegister).json()["node_id"];
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kDeregister).json(),
            json({{"agent_key", "agent-key-1"}, {"node_id", nodeId}}));
  EXPECT_TRUE(platform.nodes().empty());
}

class DisconnectTest : public PlatformTest {};

TEST_F(DisconnectTest, DeregistersKeepsTheOtherMembersAndUnlinksChats) {
  LogBuffer::instance().clear();
  storeLogin({{"agent_key", "agent-key-1"},
              {"node_id", test::kLinkedNodeId},
              {"email", "ada@example.test"},
              {"user_id", 4},
              {"platform_url", platform.baseUrl()},
              {"access_token", "acc"},
              {"refresh_token", "ref"},
              {"expires_at", 5}});
  ServeConfig config = baseConfig(platform.baseUrl());
  config.apiKey = "agent-key-1";  // the chat key the run took from the login
  config.chatEndpointUrl = platform.baseUrl() + "/platform/api/agent/chat";
  env.set("XAI_API_KEY", "user-own-key");
  start(config);
  server->platform.setXaiKey("shared-xai-key");

  auto res = post("/api/auth/disconnect", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"disconnected":true})");
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kDeregister).json(),
            json({{"agent_key", "agent-key-1"}, {"node_id", test::kLinkedNodeId}}));
  const json login = storedLogin();
  EXPECT_EQ(login["agent_key"], "");
  EXPECT_EQ(login["node_id"], "");
  EXPECT_EQ(login["email"], "ada@example.test");
  EXPECT_EQ(login["user_id"], 4);
  EXPECT_EQ(login["access_token"], "acc");
  EXPECT_EQ(login["refresh_token"], "ref");
  EXPECT_EQ(login["expires_at"], 5);

  EXPECT_EQ(server->platform.xaiKey(), "");
  const ServeConfig after = server->server.serverContext().configCopy();
  // As an unlinked start chooses: the user's own key and the xAI chat URL.
  EXPECT_EQ(after.apiKey, "user-own-key");
  EXPECT_EQ(after.chatEndpointUrl, "http://127.0.0.1:9/v1/chat/completions");
  const json entry = logEntry("Disconnected from platform");
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["category"], "api");
  EXPECT_FALSE(entry.contains("details"));
}

TEST_F(DisconnectTest, KeepsAChatKeyOfItsOwnAndSendsNoUnknownNodeId) {
  storeLogin({{"agent_key", "agent-key-1"}, {"node_id", ""}});
  ServeConfig config = baseConfig(platform.baseUrl());
  config.apiKey = "own-xai-key";
  config.chatEndpointUrl = "https://chat.example.test/v1";
  start(config);
  ASSERT_TRUE(post("/api/auth/disconnect", ""));
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kDeregister).json(), json({{"agent_key", "agent-key-1"}}));
  EXPECT_EQ(server->server.serverContext().configCopy().apiKey, "own-xai-key");
  EXPECT_EQ(server->server.serverContext().configCopy().chatEndpointUrl, "https://chat.example.test/v1");
}

TEST_F(DisconnectTest, AfterARelinkAndADisconnectChatsGoToXaiWithTheUsersKey) {
  test::FakeXaiServer xai;
  test::serveChatStream(xai, test::kXaiChatPath, test::ChatStreamScript().content("direct").done());
  platform.on("POST", test::kPlatformChatPath,
              test::chatStreamReply(test::ChatStreamScript().content("over the platform").done()));
  env.set("XAI_BASE_URL", xai.baseUrl()).set("XAI_API_KEY", "user-own-key");
  link("agent-key-1");
  ServeConfig config = baseConfig(platform.baseUrl());
  config.apiKey = "agent-key-1";  // as a start while linked chooses
  config.chatEndpointUrl = platform.baseUrl() + test::kPlatformChatPath;
  start(config);

  // Linked again under another key, then unlinked.
  ASSERT_EQ(post("/api/auth/connect", R"({"api_key":"agent-key-2"})")->status, 200);
  ASSERT_EQ(post("/api/auth/disconnect", "")->status, 200);

  test::ChatStreamClient chat(wirePort(), R"({"message":"hi","session":"after"})");
  ASSERT_TRUE(chat.readHeaders());
  const auto events = test::frameEvents(chat.readAllChunks());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["success"], true) << events.back();
  ASSERT_EQ(xai.requestsTo(test::kXaiChatPath).size(), 1u);
  EXPECT_EQ(xai.requestsTo(test::kXaiChatPath)[0].header("Authorization"), "Bearer user-own-key");
  EXPECT_TRUE(platform.requestsTo(test::kPlatformChatPath).empty());
}

// Waits up to 10 s for the first request to `path`.
bool awaitRequestTo(const FakePlatformServer& platform, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (platform.requestsTo(path).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !platform.requestsTo(path).empty();
}

// The Authorization header of the one chat that went to the fake xAI, after a chat
// that ended in success.
std::string chatAuthorization(int port, const test::FakeXaiServer& xai) {
  test::ChatStreamClient chat(port, R"({"message":"hi","session":"after"})");
  if (!chat.readHeaders()) return "(no answer)";
  const auto events = test::frameEvents(chat.readAllChunks());
  EXPECT_FALSE(events.empty());
  if (!events.empty()) {
    EXPECT_EQ(events.back()["success"], true) << events.back();
  }
  const auto chats = xai.requestsTo(test::kXaiChatPath);
  EXPECT_EQ(chats.size(), 1u);
  return chats.empty() ? "(no chat)" : chats.back().header("Authorization");
}

TEST_F(DisconnectTest, AKeyFetchThatEndsAfterTheDisconnectDoesNotPutTheKeyBack) {
  test::FakeXaiServer xai;
  test::serveChatStream(xai, test::kXaiChatPath, test::ChatStreamScript().content("direct").done());
  env.set("XAI_BASE_URL", xai.baseUrl()).set("XAI_API_KEY", "user-own-key");
  platform.setUserSettings(
      {{"xai_key_set", true}, {"xai_key_sharing", "cluster"}, {"xai_api_key", "account-key"}});
  platform.setSlowDelay(std::chrono::milliseconds(800));
  platform.setFault(PlatformPaths::kSettings, PlatformFault::Slow);
  link("agent-key-1");
  ServeConfig config = baseConfig(platform.baseUrl());
  config.apiKey = "agent-key-1";  // as a start while linked chooses
  config.chatEndpointUrl = platform.baseUrl() + test::kPlatformChatPath;
  start(config, [](HttpServer&, PlatformState& platform) {
    // One cycle only while the test runs: the one whose key fetch is slow.
    platform.link().runCycles = true;
    platform.link().cyclePause = std::chrono::seconds(30);
  });
  const int port = wirePort();  // the platform thread runs while the server listens

  ASSERT_TRUE(awaitRequestTo(platform, PlatformPaths::kSettings));
  ASSERT_EQ(post("/api/auth/disconnect", "")->status, 200);
  // The cycle beats right after its fetch has ended.
  ASSERT_TRUE(awaitRequestTo(platform, PlatformPaths::kHeartbeat));
  EXPECT_EQ(server->platform.xaiKey(), "");
  EXPECT_EQ(chatAuthorization(port, xai), "Bearer user-own-key");
}

TEST_F(DisconnectTest, AfterItTheChatUsesTheSettingsKeyThatStatusReports) {
  test::FakeXaiServer xai;
  test::serveChatStream(xai, test::kXaiChatPath, test::ChatStreamScript().content("direct").done());
  env.set("XAI_BASE_URL", xai.baseUrl());  // no XAI_API_KEY, no stored key
  link("agent-key-1");
  ServeConfig config = baseConfig(platform.baseUrl());
  config.apiKey = "agent-key-1";
  config.chatEndpointUrl = platform.baseUrl() + test::kPlatformChatPath;
  start(config, {}, {addSettingsRoutes, addStatusRoutes});

  ASSERT_EQ(post("/api/auth/disconnect", "")->status, 200);
  ASSERT_EQ(post("/api/settings", R"({"xai_api_key":"settings-key"})")->status, 200);
  const json status = json::parse(get("/api/status")->body);
  EXPECT_EQ(status["chat_route"], "xai_direct");
  EXPECT_EQ(status["has_xai_key"], true);
  EXPECT_EQ(chatAuthorization(wirePort(), xai), "Bearer settings-key");
  EXPECT_TRUE(platform.requestsTo(test::kPlatformChatPath).empty());
}

TEST_F(DisconnectTest, ALoginThatCannotBeRemovedIsReportedAndNoLongerUsedHere) {
  link("agent-key-1");
  const std::string stored = storedLoginText();
  start(baseConfig(platform.baseUrl()));
  {
    test::ReadOnlyFolder readOnly(home.file(".reveruroz"));
    if (!readOnly.active()) GTEST_SKIP() << "this file system cannot make a folder read-only for this user";
    auto res = post("/api/auth/disconnect", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    const json reply = json::parse(res->body, nullptr, false);
    EXPECT_EQ(reply.value("disconnected", true), false) << res->body;
    const std::string error = reply.value("error", "");
    EXPECT_NE(error.find("the platform login could not be removed (could not write " +
                         home.file(".reveruroz/auth.json") + ": "),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("agent-key-1"), std::string::npos) << "the key is never shown: " << error;
    EXPECT_EQ(storedLoginText(), stored);
    EXPECT_FALSE(logEntry("Disconnect could not be stored").is_null());
    EXPECT_TRUE(logEntry("Disconnected from platform").is_null());

    // This server has let the link go all the same: the account view, the heartbeat and
    // the relay poll all see it unlinked.
    const json me = json::parse(get("/api/auth/me")->body, nullptr, false);
    EXPECT_EQ(me.value("has_agent_key", true), false) << me;
    EXPECT_EQ(me.value("node_id", "?"), "") << me;
    PlatformCycle cycle(server->server.serverContext(), server->platform, [](const RelayTask&) {});
    cycle.run();
    EXPECT_TRUE(platform.requestsTo(PlatformPaths::kHeartbeat).empty());
    EXPECT_TRUE(platform.requestsTo(PlatformPaths::kRelayPoll).empty());
  }
  // Asked again once the folder takes files, the disconnect removes the key it left.
  auto again = post("/api/auth/disconnect", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(storedLogin()["agent_key"], "");
  EXPECT_EQ(storedLogin()["node_id"], "");
  // A login stored anew (by a connect, here or in another process) is used again.
  link("agent-key-2");
  const std::optional<AuthTokens> relinked = AuthManager::load();
  ASSERT_TRUE(relinked);
  EXPECT_EQ(relinked->agentKey, "agent-key-2");
  EXPECT_EQ(relinked->nodeId, test::kLinkedNodeId);
}

TEST_F(DisconnectTest, WithoutALinkCallsNothing) {
  start();
  for (const bool withEmptyKeyLogin : {false, true}) {
    if (withEmptyKeyLogin) storeLogin({{"agent_key", ""}, {"node_id", test::kLinkedNodeId}});
    LogBuffer::instance().clear();
    auto res = post("/api/auth/disconnect", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"disconnected":true})");
    EXPECT_FALSE(logEntry("Disconnected from platform").is_null());
  }
  EXPECT_EQ(platform.requestCount(), 0u);
}

class BalanceTest : public PlatformTest {};

TEST_F(BalanceTest, AnswersByModeLoginAndPlatform) {
  platform.setBalance(12.0, 3.5);
  start();
  const struct {
    const char* name;
    std::optional<json> login;
    bool balanceFails;
    std::string reply;
  } rows[] = {
      {"success", json{{"agent_key", "agent-key-1"}}, false,
       R"({"balance":12.0,"lifetime_usage":3.5,"mode":"platform"})"},
      {"platform fails", json{{"agent_key", "agent-key-1"}}, true,
       R"({"balance":null,"error":"failed to fetch balance","lifetime_usage":null,"mode":"platform"})"},
      {"empty agent key", json{{"agent_key", ""}}, false,
       R"({"balance":null,"error":"failed to fetch balance","lifetime_usage":null,"mode":"platform"})"},
      {"no login", std::nullopt, false,
       R"({"balance":null,"error":"not authenticated","lifetime_usage":null,"mode":"platform"})"},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(home.file(".reveruroz/auth.json"));
    if (row.login) storeLogin(*row.login);
    platform.setFault(PlatformPaths::kBalance,
                      row.balanceFails ? PlatformFault::JsonError : PlatformFault::None);
    auto res = get("/api/tokens/balance");
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, 200) << row.name;
    EXPECT_EQ(res->body, row.reply) << row.name;
  }
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kBalance).header("X-Agent-Key"), "agent-key-1");
}

TEST_F(BalanceTest, LocalModeAnswersIntegersWithoutAsking) {
  link();
  ServeConfig config = baseConfig(platform.baseUrl());
  config.localMode = true;
  start(config);
  auto res = get("/api/tokens/balance");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"balance":-1,"lifetime_usage":-1,"mode":"local"})");
  EXPECT_EQ(platform.requestCount(), 0u);
}

}  // namespace
}  // namespace deze
