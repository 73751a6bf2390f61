#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "StatusTestServer.h"
#include "core/UniqueFd.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "support/TestScopes.h"

namespace deze::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsRoutesTest : public WebServerTest {
 protected:
  std::string settingsPath() const { return stateDir() + "/settings.json"; }
  json settingsFile() const { return json::parse(tmp.read("home/.reveruroz/settings.json"), nullptr, false); }
  void writeSettingsFile(const std::string& text) const { tmp.write("home/.reveruroz/settings.json", text); }
};

TEST_F(SettingsRoutesTest, SaveAppliesTextMembersAndMergesTheFile) {
  writeSettingsFile(R"({"xai_api_key":"stored-key","allowed_origin":"http://x.example","model":"old"})");
  AuthTokens linked;
  linked.agentKey = "agent-key";
  ASSERT_TRUE(AuthManager::save(linked));  // so that platform billing has a platform route
  start([](ServeConfig& config) { config.port = 0; });

  // Only "model": memory and file follow, the stored key stays, the reply hides it.
  Answer answer = post("/api/settings", R"({"model":"model-a"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  json reply = answer.json();
  EXPECT_EQ(reply["saved"], true);
  EXPECT_FALSE(reply["settings"].contains("xai_api_key"));
  EXPECT_EQ(reply["settings"]["has_xai_key"], true);  // the key applied at start
  EXPECT_EQ(reply["settings"]["model"], "model-a");
  EXPECT_EQ(reply["settings"]["allowed_origin"], "http://x.example");
  EXPECT_EQ(get("/api/status").json()["model"], "model-a");
  json file = settingsFile();
  EXPECT_EQ(file, json({{"allowed_origin", "http://x.example"},
                        {"chat_billing", "platform"},
                        {"model", "model-a"},
                        {"platform_url", kServeDefaultPlatformUrl},
                        {"port", 0},
                        {"workspace", workspace()},
                        {"xai_api_key", "stored-key"}}));
  // Two-space indent, keys in order, no trailing line feed.
  EXPECT_EQ(tmp.read("home/.reveruroz/settings.json"), file.dump(2));

  struct Case {
    std::string body;
    std::string billing;  // in memory afterwards
    std::string route;
  };
  for (const Case& c : std::vector<Case>{{R"({"chat_billing":"bogus"})", "platform", "platform"},
                                         {R"({"chat_billing":"xai_direct"})", "xai_direct", "xai_direct"},
                                         {R"({"chat_billing":7})", "xai_direct", "xai_direct"},
                                         {R"({"chat_billing":"platform"})", "platform", "platform"}}) {
    reply = post("/api/settings", c.body).json();
    EXPECT_EQ(reply["chat_route"], c.route) << c.body;
    EXPECT_EQ(reply["settings"]["chat_billing"], c.billing) << c.body;
    EXPECT_EQ(get("/api/status").json()["chat_billing"], c.billing) << c.body;
  }

  // A key that is not text is ignored; an empty text clears memory and file.
  post("/api/settings", R"({"xai_api_key":5})");
  EXPECT_EQ(settingsFile()["xai_api_key"], "stored-key");
  post("/api/settings", R"({"xai_api_key":"new-key","chat_billing":"xai_direct"})");
  EXPECT_EQ(settingsFile()["xai_api_key"], "new-key");
  reply = post("/api/settings", R"({"xai_api_key":""})").json();
  EXPECT_FALSE(settingsFile().contains("xai_api_key"));
  EXPECT_EQ(reply["settings"]["has_xai_key"], false);
  EXPECT_EQ(get("/api/status").json()["has_xai_key"], false);
  env.set("XAI_API_KEY", "env-key");
  EXPECT_EQ(post("/api/settings", R"({"xai_api_key":""})").json()["settings"]["has_xai_key"], true);
  env.unset("XAI_API_KEY");
  ASSERT_TRUE(ApiKeyStorage::save("stored-by-option"));
  EXPECT_EQ(post("/api/settings", R"({"xai_api_key":""})").json()["settings"]["has_xai_key"], true);

  // JSON that is not an object rewrites the file from memory; no JSON changes nothing.
  writeSettingsFile(R"([1,2])");
  for (const char* body : {"[]", "42"}) {
    answer = post("/api/settings", body);
    EXPECT_EQ(answer.status, 200) << body;
    EXPECT_EQ(answer.json()["saved"], true);
    EXPECT_EQ(settingsFile()["model"], "model-a") << body;
  }
  for (const char* body : {"", "{not json"}) {
    writeSettingsFile("{}");
    answer = post("/api/settings", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json(), json({{"error", "invalid JSON"}}));
    EXPECT_EQ(tmp.read("home/.reveruroz/settings.json"), "{}");
  }
}

TEST_F(SettingsRoutesTest, SavedFileIsOwnerOnlyFromItsFirstByte) {
  start();
  writeSettingsFile("{}");
  ASSERT_EQ(::chmod(settingsPath().c_str(), 0644), 0);
  const mode_t previousMask = ::umask(0);
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(
      ::inotify_add_watch(watch.get(), stateDir().c_str(), IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO),
      0);
  const Answer answer = post("/api/settings", R"({"xai_api_key":"secret-key"})");
  ::umask(previousMask);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(fileMode(settingsPath()), 0600u);

  // The file that becomes settings.json is created owner-only, then written, then
  // renamed into place: its mode never changes once it holds a byte of the key.
  std::vector<char> buffer(64 * 1024);
  const ssize_t got = ::read(watch.get(), buffer.data(), buffer.size());
  ASSERT_GT(got, 0);
  std::string writtenName;
  std::vector<std::pair<std::string, std::uint32_t>> events;
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
    events.emplace_back(event->len ? event->name : "", event->mask);
    if ((event->mask & IN_MOVED_TO) && std::string(event->name) == "settings.json")
      writtenName = "settings.json";
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ASSERT_EQ(writtenName, "settings.json");
  // No mode change of any file of the folder once a byte was written.
  bool written = false;
  for (const auto& [name, mask] : events) {
    if (mask & IN_MODIFY) written = true;
    if (written && (mask & IN_ATTRIB)) ADD_FAILURE() << "mode changed after writing, on " << name;
  }
  EXPECT_TRUE(written);
}

TEST_F(SettingsRoutesTest, ConcurrentSavesLeaveTheFileEqualToMemory) {
  start();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> savers;
    for (int who = 0; who < 4; ++who) {
      savers.emplace_back([this, round, who] {
        post("/api/settings",
             json{{"model", "m-" + std::to_string(round) + "-" + std::to_string(who)}}.dump());
      });
    }
    for (std::thread& saver : savers) saver.join();
    const std::string inMemory = get("/api/status").json()["model"];
    ASSERT_EQ(settingsFile()["model"], inMemory) << "round " << round;
  }
}

TEST_F(SettingsRoutesTest, FailedWriteIsAnswered500) {
  start();
  // A folder in the file's place cannot be replaced by the saved file.
  tmp.write("home/.reveruroz/settings.json/keep", "x");
  const Answer answer = post("/api/settings", R"({"model":"m"})");
  EXPECT_EQ(answer.status, 500);
  const json body = answer.json();
  ASSERT_TRUE(body.is_object()) << answer.body;
  EXPECT_TRUE(body["error"].is_string());
  EXPECT_FALSE(body.contains("saved"));
}

TEST_F(SettingsRoutesTest, WorkspaceSwitch) {
  tmp.write("ws/old.txt", "old");
  tmp.write("other/inner/new.txt", "new");
  fs::create_symlink(tmp.file("other"), tmp.file("other_link"));
  start();
  post("/api/settings", "{}");  // the file now holds the starting workspace
  CwdGuard cwd(tmp.path());

  struct Case {
    std::string body;
    int status;
    std::string error;  // prefix of the "error" text
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", 400, "workspace path required"},
           {R"({"workspace":""})", 400, "workspace path required"},
           {"nonsense", 400, "invalid JSON"},
           {R"({"workspace":"missing/dir"})", 400, "invalid path: "},
           {R"({"workspace":"other/inner/new.txt"})", 400, "path is not a directory"},
       }) {
    const Answer answer = post("/api/settings/workspace", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.json()["error"].get<std::string>().starts_with(c.error))
        << c.body << " " << answer.body;
  }
  for (const char* body : {"[1]", R"({"workspace":5})"}) {
    const Answer answer = post("/api/settings/workspace", body);
    EXPECT_EQ(answer.status, 500) << body;
    EXPECT_EQ(answer.body, "");
  }
  EXPECT_EQ(get("/api/status").json()["workspace"], workspace());

  const Answer moved = post("/api/settings/workspace", R"({"workspace":"other_link/./inner/.."})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json(), json({{"success", true}, {"workspace", tmp.file("other")}}));
  EXPECT_EQ(get("/api/files/read", {{"path", "inner/new.txt"}}).json()["content"], "new");
  EXPECT_EQ(get("/api/files/read", {{"path", "old.txt"}}).status, 404);
  EXPECT_EQ(get("/api/files/list").json()["workspace"], tmp.file("other"));
  EXPECT_EQ(get("/api/status").json()["workspace"], tmp.file("other"));
  // Only memory changed; the next save writes the new workspace.
  EXPECT_EQ(settingsFile()["workspace"], workspace());
  post("/api/settings", "{}");
  EXPECT_EQ(settingsFile()["workspace"], tmp.file("other"));
}

}  // namespace
}  // namespace deze::test
