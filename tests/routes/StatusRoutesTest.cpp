/*
 * Drives the status, account, model, session and log routes, and the page catch-all, through
 * WebServerTest, which answers requests without a socket. When a test does not call start()
 * itself, the first request starts the server. Credentials are written into the fixture's isolated
 * home through AuthManager and ApiKeyStorage, so the routes read them from the same files a real
 * login would use. Each test checks the JSON shape of the replies and, where it matters, what the
 * filesystem holds afterwards.
 */
#include <filesystem>
#include <fstream>

#include "StatusTestServer.h"
#include "agent/ModelRegistry.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "logging/LogBuffer.h"
#include "stores/SessionManager.h"
#include "web/EmbeddedPage.h"

namespace deze {

// Returns the ServerState behind the given HttpServer's state pointer, so a test can reach it by
// reference.
struct HttpServerTestAccess {
  static ServerState& state(HttpServer& server) { return *server.state; }
};

namespace test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StatusRoutesTest : public WebServerTest {
 protected:
  // This is the folder the session routes read, so files the test writes here show in their
  // listings.
  std::string sessionsDir() const { return stateDir() + "/sessions"; }

  // Builds a full login with fixed identity values. Only the agent key varies, and the tests below
  // use an empty one for a login that is saved but not linked to the platform.
  static AuthTokens login(const std::string& agentKey) {
    AuthTokens tokens;
    tokens.agentKey = agentKey;
    tokens.nodeId = "node_0123456789ab";
    tokens.platformUrl = "https://platform.example";
    tokens.email = "dev@example.com";
    tokens.userId = 42;
    tokens.accessToken = "access-token-value";
    tokens.refreshToken = "refresh-token-value";
    return tokens;
  }
};

// The extra installer runs after the page routes, so the catch-all is already in the table when
// the upload route is added. The last assertions show that both the upload route and the status
// route still get their requests.
TEST_F(StatusRoutesTest, PageAnswersEveryUnclaimedGetButApiPaths) {
  // A route of another file below the page's catch-all must still get its requests.
  start({}, {}, {[](RouteTable& routes, ServerContext&, PlatformState&, ChatState&) {
          routes[RouteId::UploadedFile] = [](const IncomingRequest& req, HttpReply& res) {
            res.setContent("upload " + std::string(req.matches[1]), "text/plain");
          };
        }});
  const std::string page(embeddedPage());
  ASSERT_FALSE(page.empty());
  // Any path outside /api/ gets the embedded page as HTML, including paths that only begin with
  // the letters api, such as /apix.
  for (const char* path : {"/", "/foo", "/api", "/apix", "/favicon.ico", "/a/b/c"}) {
    const Answer answer = get(path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.contentType, "text/html") << path;
    EXPECT_EQ(answer.body, page) << path;
  }
  // Unrouted paths under /api/ are not given the page; they come back with status 200 and an empty
  // body.
  for (const char* path : {"/api/", "/api/nope", "/api/files/nope/deeper"}) {
    const Answer answer = get(path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, "") << path;
  }
  EXPECT_EQ(get("/uploads/x").body, "upload x");
  EXPECT_EQ(get("/api/status").json()["status"], "running");
}

TEST_F(StatusRoutesTest, PageMayNotBeFramedAndRunsOnlyItsOwnScript) {
  start();
  for (const char* path : {"/", "/somewhere"}) {
    auto res = wire().Get(path);
    ASSERT_TRUE(res) << path;
    // Headers are read from a real reply here, so this test goes through wire() rather than the
    // socketless dispatch.
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << path;
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  }
}

TEST_F(StatusRoutesTest, StatusReportsConfigurationAndLink) {
  // Points the xAI base at a local address, so xai_host below has the known value 127.0.0.1.
  env.set("XAI_BASE_URL", "http://127.0.0.1:9/base");
  start([](ServeConfig& config) {
    config.model = "model-x";
    config.session = "sess";
    config.platformUrl = "https://platform.example";
  });
  json status = get("/api/status").json();
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["model"], "model-x");
  EXPECT_EQ(status["workspace"], workspace());
  EXPECT_EQ(status["session"], "sess");
  EXPECT_EQ(status["mode"], "platform");
  EXPECT_EQ(status["local_mode"], false);
  // port is the port actually bound, while requested_port keeps the configured 0 that asked for
  // any free port.
  EXPECT_EQ(status["port"], server->server.port());
  EXPECT_EQ(status["requested_port"], 0);
  EXPECT_EQ(status["host"], "127.0.0.1");
  EXPECT_EQ(status["platform_url"], "https://platform.example");
  EXPECT_EQ(status["chat_billing"], "platform");
  EXPECT_EQ(status["has_xai_key"], false);
  EXPECT_EQ(status["has_platform_synced_key"], false);
  EXPECT_EQ(status["platform_linked"], false);
  EXPECT_EQ(status["xai_host"], "127.0.0.1");
  EXPECT_EQ(status["xai_key_source"], "none");
  // Counting the keys makes any added or dropped field fail the test, not just the fields checked
  // above.
  EXPECT_EQ(status.size(), 17u);

  // A saved login with an empty agent key still reports platform_linked false; only a non-empty
  // agent key links.
  ASSERT_TRUE(AuthManager::save(login("")));
  EXPECT_EQ(get("/api/status").json()["platform_linked"], false);
  ASSERT_TRUE(AuthManager::save(login("agent-key")));
  status = get("/api/status").json();
  EXPECT_EQ(status["platform_linked"], true);
  EXPECT_EQ(status["chat_route"], "platform");

  // An environment key set after start shows at the next poll, without a restart.
  env.set("XAI_API_KEY", "env-key");
  EXPECT_EQ(get("/api/status").json()["has_xai_key"], true);
}

// The status answer is kept between polls; every change of the stored key, the login
// or the home they live in shows at the next poll.
TEST_F(StatusRoutesTest, StatusFollowsTheCredentialFilesBetweenPolls) {
  start();
  const auto status = [this] { return get("/api/status").json(); };
  EXPECT_EQ(status()["xai_key_source"], "none");
  ASSERT_TRUE(ApiKeyStorage::save("stored-key"));
  EXPECT_EQ(status()["xai_key_source"], "key_file");
  EXPECT_EQ(status()["has_xai_key"], true);
  // Rewritten in place, as an editor may: the folder's own times stay as they were.
  std::ofstream(ApiKeyStorage::configPath(), std::ios::trunc) << "{}";
  // Emptying the key file's contents is enough for has_xai_key to turn false at the next poll.
  EXPECT_EQ(status()["has_xai_key"], false);

  ASSERT_TRUE(AuthManager::save(login("agent-key")));
  EXPECT_EQ(status()["platform_linked"], true);
  // Another home with neither file: nothing of the first one is shown.
  env.set("HOME", tmp.file("other-home"));
  // After HOME points elsewhere, both flags follow the new home, so the credential paths are
  // resolved again for each poll.
  EXPECT_EQ(status()["platform_linked"], false);
  ASSERT_TRUE(ApiKeyStorage::save("other-key"));
  EXPECT_EQ(status()["has_xai_key"], true);
  // Back in the first home, the login shows again while the key stays absent, because that home's
  // key file was emptied above.
  env.set("HOME", home());
  EXPECT_EQ(status()["platform_linked"], true);
  EXPECT_EQ(status()["has_xai_key"], false);
}

TEST_F(StatusRoutesTest, LocalModeStatusAndAccount) {
  // The login is saved before start, yet local mode answers a fixed local account instead of its
  // email and user id; the configured platform URL is still passed through.
  ASSERT_TRUE(AuthManager::save(login("agent-key")));
  start([](ServeConfig& config) {
    config.localMode = true;
    config.platformUrl = "https://platform.example";
  });
  const json status = get("/api/status").json();
  EXPECT_EQ(status["mode"], "local");
  EXPECT_EQ(status["local_mode"], true);
  EXPECT_EQ(get("/api/auth/me").json(), json({{"authenticated", true},
                                              {"mode", "local"},
                                              {"email", "local"},
                                              {"user_id", 0},
                                              {"platform_url", "https://platform.example"}}));
}

TEST_F(StatusRoutesTest, AccountShapes) {
  // Without a login, the account reply has only two keys. This first request is also what starts
  // the server.
  EXPECT_EQ(get("/api/auth/me").json(), json({{"authenticated", false}, {"mode", "platform"}}));
  ASSERT_TRUE(AuthManager::save(login("")));
  EXPECT_EQ(get("/api/auth/me").json(), json({{"authenticated", true},
                                              {"mode", "platform"},
                                              {"email", "dev@example.com"},
                                              {"user_id", 42},
                                              {"platform_url", "https://platform.example"},
                                              {"has_agent_key", false},
                                              {"node_id", "node_0123456789ab"}}));
  ASSERT_TRUE(AuthManager::save(login("agent-key")));
  EXPECT_EQ(get("/api/auth/me").json()["has_agent_key"], true);
}

TEST_F(StatusRoutesTest, RepliesNeverHoldAKeyOrToken) {
  // Every credential source gets a distinct SENTINEL value: the key file, the login's agent key
  // and tokens, a settings file key, the environment, the configuration, the chat URL and the
  // platform's synced key.
  ASSERT_TRUE(ApiKeyStorage::save("SENTINEL-STORED-KEY"));
  AuthTokens tokens = login("SENTINEL-AGENT-KEY");
  tokens.accessToken = "SENTINEL-ACCESS-TOKEN";
  tokens.refreshToken = "SENTINEL-REFRESH-TOKEN";
  ASSERT_TRUE(AuthManager::save(tokens));
  tmp.write("home/.reveruroz/settings.json", R"({"xai_api_key":"SENTINEL-FILE-KEY"})");
  env.set("XAI_API_KEY", "SENTINEL-ENV-KEY");
  start(
      [](ServeConfig& config) {
        config.apiKey = "SENTINEL-LAST-RESORT-KEY";
        config.chatEndpointUrl = "http://127.0.0.1:9/SENTINEL-URL-KEY";
      },
      [](HttpServer&, PlatformState& platform) { platform.setXaiKey("SENTINEL-PLATFORM-KEY"); });
  // The access token file's raw contents are searched for as well, so a reply cannot carry the
  // token in its stored form either.
  const std::string accessToken = tmp.read("home/.reveruroz/access_token");
  ASSERT_FALSE(accessToken.empty());

  // Replies are gathered from reads, from settings writes (including a posted key and an array
  // body) and from reads after those writes, so a key saved by a request is also checked not to
  // come back.
  std::vector<Answer> answers{get("/api/status"), get("/api/auth/me"), get("/api/models")};
  answers.push_back(post("/api/settings", R"({"model":"m"})"));
  answers.push_back(post("/api/settings", R"({"xai_api_key":"SENTINEL-POSTED-KEY"})"));
  answers.push_back(post("/api/settings", "[]"));
  answers.push_back(get("/api/status"));
  answers.push_back(get("/api/logs"));
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body.find("SENTINEL"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(accessToken), std::string::npos) << answer.body;
  }
  // The platform key was loaded but is reported only as a flag, which shows the checks above did
  // not pass merely because the key was never seen.
  EXPECT_EQ(answers[0].json()["has_platform_synced_key"], true);
}

TEST_F(StatusRoutesTest, ModelsListChatModelsThenTheThreeMediaModels) {
  // The reset comes before the first request, which starts the server, so the reply and listAll()
  // see the same catalogue.
  ModelRegistry::resetForTesting();
  const json models = get("/api/models").json();
  const auto& catalogue = ModelRegistry::listAll();
  // Chat models come first, in catalogue order, followed by exactly three media entries.
  ASSERT_EQ(models.size(), catalogue.size() + 3);
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // Chat entries carry no name field and report the catalogue's maxOutputTokens as
    // defaultMaxTokens.
    EXPECT_EQ(models[i], json({{"id", catalogue[i].id},
                               {"contextWindow", catalogue[i].contextWindow},
                               {"defaultMaxTokens", catalogue[i].maxOutputTokens},
                               {"reasoning", catalogue[i].reasoning},
                               {"type", "chat"}}));
  }
  const json media = json::parse(R"json([
    {"id":"deze-imagine-image","name":"Deze Imagine (Image)","type":"image_gen","contextWindow":0,"defaultMaxTokens":0,"reasoning":false},
    {"id":"deze-imagine-image-pro","name":"Deze Imagine Pro (Image)","type":"image_gen","contextWindow":0,"defaultMaxTokens":0,"reasoning":false},
    {"id":"deze-imagine-video","name":"Deze Imagine (Video)","type":"video_gen","contextWindow":0,"defaultMaxTokens":0,"reasoning":false}])json");
  // The last three entries are compared as one array, so their order counts as well.
  EXPECT_EQ(json(std::vector<json>(models.end() - 3, models.end())), media);
}

TEST_F(StatusRoutesTest, SessionsListReadAndDelete) {
  start();
  EXPECT_EQ(get("/api/sessions").json(), json::array());
  // Listing with no sessions answers an empty array and does not create the folder.
  EXPECT_FALSE(fs::exists(sessionsDir()));

  SessionData session;
  session.mode = Mode::Agent;
  session.totalPromptTokens = 120;
  session.totalCompletionTokens = 34;
  session.messages.push_back({"system", "be brief", std::nullopt, {}});
  session.messages.push_back({"user", "hello", std::nullopt, {}});
  Message assistant{"assistant", "calling", std::nullopt, {{"call_1", "read_file", "{}"}}};
  session.messages.push_back(assistant);
  session.messages.push_back({"tool", "result", std::string("call_1"), {}});
  SessionManager store(sessionsDir());
  ASSERT_TRUE(store.save("good", session));
  // Around the one real session sit an empty folder, a plain file, a JSON array, truncated JSON
  // and an object whose messages field is not an array.
  fs::create_directories(sessionsDir() + "/empty-folder");
  tmp.write("home/.reveruroz/sessions/plain-file", "not a folder");
  tmp.write("home/.reveruroz/sessions/array/session.json", "[1,2,3]");
  tmp.write("home/.reveruroz/sessions/broken/session.json", "{\"messages\": [1, 2");
  tmp.write("home/.reveruroz/sessions/other/session.json", R"({"messages": {"a": 1}, "x": [1, 2]})");

  std::map<std::string, json> listed;
  for (const json& entry : get("/api/sessions").json()) listed[entry["name"]] = entry;
  // Four entries are listed: the plain file and the empty folder are left out, while the three bad
  // session files are listed with zero messages.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed["good"]["message_count"], 4);
  EXPECT_EQ(listed["good"]["size"], fs::file_size(store.sessionPath("good")));
  // modified must be a plausible Unix time in seconds rather than zero.
  EXPECT_GT(listed["good"]["modified"].get<std::int64_t>(), 1600000000);
  EXPECT_EQ(listed["array"]["message_count"], 0);
  EXPECT_EQ(listed["broken"]["message_count"], 0);
  EXPECT_EQ(listed["other"]["message_count"], 0);

  // The mode comes back as its name, tool_calls appears only on the assistant message, and
  // tool_call_id appears only on the tool message.
  EXPECT_EQ(get("/api/sessions/good").json(), json::parse(R"({"name":"good","mode":"Agent",
      "prompt_tokens":120,"completion_tokens":34,"messages":[{"role":"system","content":"be brief"},
      {"role":"user","content":"hello"},{"role":"assistant","content":"calling",
      "tool_calls":[{"id":"call_1","name":"read_file","arguments":"{}"}]},
      {"role":"tool","content":"result","tool_call_id":"call_1"}]})"));
  // A folder with no session.json is not found, while a session.json that cannot be parsed is a
  // server error.
  EXPECT_EQ(get("/api/sessions/empty-folder").status, 404);
  const Answer broken = get("/api/sessions/broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.json(), json({{"error", "failed to load session"}}));

  // Names that are not one plain folder name touch nothing, in either route.
  tmp.write("home/.reveruroz/victim/session.json", "{}");
  // These are raw and percent-encoded dot segments and slashes. Each must be refused before
  // anything is read or removed; the checks after the loop confirm that the planted victim file,
  // the good session and the workspace survive.
  for (const char* name : {"..", ".", "..%2Fvictim", "good%2F..", "%2E%2E", "a/b", "..%2F..%2Fws"}) {
    for (const Answer& answer :
         {get(std::string("/api/sessions/") + name), del(std::string("/api/sessions/") + name)}) {
      EXPECT_EQ(answer.status, 404) << name;
      EXPECT_EQ(answer.json(), json({{"error", "session not found"}})) << name;
    }
  }
  EXPECT_TRUE(fs::exists(stateDir() + "/victim/session.json"));
  EXPECT_TRUE(fs::exists(sessionsDir() + "/good/session.json"));
  EXPECT_TRUE(fs::exists(workspace()));

  // Deleting removes the folder even when it has no session.json; a second delete then finds
  // nothing.
  EXPECT_EQ(del("/api/sessions/empty-folder").json(), json({{"deleted", true}}));
  EXPECT_FALSE(fs::exists(sessionsDir() + "/empty-folder"));
  EXPECT_EQ(del("/api/sessions/empty-folder").status, 404);
  EXPECT_EQ(del("/api/sessions/good").status, 200);
  EXPECT_EQ(get("/api/sessions/good").status, 404);
}

TEST_F(StatusRoutesTest, DeleteWithoutSessionsFolderCreatesNothing) {
  // Deleting when there is no sessions folder at all answers 404 and does not create the folder.
  EXPECT_EQ(del("/api/sessions/none").status, 404);
  EXPECT_FALSE(fs::exists(sessionsDir()));
}

TEST_F(StatusRoutesTest, LogsLimitSinceAndClear) {
  start();
  LogBuffer& log = LogBuffer::instance();
  // The buffer is a process-wide singleton, so it is cleared first and then filled with 600
  // entries stamped 1001 to 1600.
  log.clear();
  for (int i = 1; i <= 600; ++i)
    log.pushEntry({1000 + i, "info", "system", "entry " + std::to_string(i), {}});

  struct Case {
    httplib::Params params;
    std::size_t count;
    std::string newest;
  };
  // With 600 entries, the default cap is 500. since keeps entries stamped after it: 1590 leaves
  // 1591 to 1600, which is 10 entries. Leading spaces and trailing text around a limit are ignored
  // and a plus sign is accepted. Zero or negative gives nothing, and unparseable or overflowing
  // values fall back to the default. A limit of 1000 gives all 600.
  const std::vector<Case> cases{
      {{}, 500, "entry 600"},
      {{{"limit", "abc"}}, 500, "entry 600"},
      {{{"limit", "0"}}, 0, ""},
      {{{"limit", "-5"}}, 0, ""},
      {{{"limit", "99999999999"}}, 500, "entry 600"},
      {{{"limit", "  7xyz"}}, 7, "entry 600"},
      {{{"limit", "+3"}}, 3, "entry 600"},
      {{{"limit", "1000"}}, 600, "entry 600"},
      {{{"since", "abc"}}, 500, "entry 600"},
      {{{"since", "1590"}}, 10, "entry 600"},
      {{{"since", "99999999999999999999"}}, 500, "entry 600"},
      {{{"since", "1590"}, {"limit", "4"}}, 4, "entry 600"},
  };
  for (const Case& c : cases) {
    const json body = get("/api/logs", c.params).json();
    ASSERT_TRUE(body["entries"].is_array()) << body;
    EXPECT_EQ(body["entries"].size(), c.count) << json(c.params).dump();
    // total counts the whole buffer, not the filtered page.
    EXPECT_EQ(body["total"], 600) << json(c.params).dump();
    if (c.count > 0) {
      // Entries are newest first, so the first entry is always entry 600.
      EXPECT_EQ(body["entries"][0]["message"], c.newest);
    }
  }
  // The body of the clear request is ignored.
  EXPECT_EQ(post("/api/logs/clear", "ignored").json(), json({{"cleared", true}}));
  EXPECT_EQ(get("/api/logs").json(), json({{"entries", json::array()}, {"total", 0}}));
}

}  // namespace
}  // namespace test
}  // namespace deze
