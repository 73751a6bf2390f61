#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "StatusTestServer.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "files/UniqueFd.h"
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
  // Only what the body named is written: the workspace, port and platform address of
  // this start stay out of the file (the next start would take them over its command line).
  json file = settingsFile();
  EXPECT_EQ(file, json({{"allowed_origin", "http://x.example"}, {"model", "model-a"}, {"xai_api_key", "stored-key"}}));
  // Two-space indent, keys in order, no trailing line feed.
  EXPECT_EQ(tmp.read("home/.reveruroz/settings.json"), file.dump(2));
  // An empty model counts as absent, as it does when the file is read at start: chats
  // keep their model.
  post("/api/settings", R"({"model":""})");
  EXPECT_EQ(get("/api/status").json()["model"], "model-a");
  EXPECT_EQ(settingsFile(), file);

  struct Case {
    std::string body;
    std::string billing;  // in memory afterwards
    std::string route;
    std::string saved;    // in the file afterwards ("" when absent)
  };
  for (const Case& c : std::vector<Case>{{R"({"chat_billing":"bogus"})", "platform", "platform", ""},
                                         {R"({"chat_billing":"xai_direct"})", "xai_direct", "xai_direct", "xai_direct"},
                                         {R"({"chat_billing":7})", "xai_direct", "xai_direct", "xai_direct"},
                                         {R"({"chat_billing":"platform"})", "platform", "platform", "platform"}}) {
    reply = post("/api/settings", c.body).json();
    EXPECT_EQ(reply["chat_route"], c.route) << c.body;
    EXPECT_EQ(reply["settings"].value("chat_billing", ""), c.saved) << c.body;
    EXPECT_EQ(settingsFile().value("chat_billing", ""), c.saved) << c.body;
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

  // JSON that is not an object names nothing: the file is written back as it was
  // (an object in place of anything else); no JSON changes nothing.
  writeSettingsFile(R"([1,2])");
  for (const char* body : {"[]", "42"}) {
    answer = post("/api/settings", body);
    EXPECT_EQ(answer.status, 200) << body;
    EXPECT_EQ(answer.json()["saved"], true);
    EXPECT_EQ(settingsFile(), json::object()) << body;
    EXPECT_EQ(get("/api/status").json()["model"], "model-a") << body;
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
  writeSettingsFile(R"({"model":"kept"})");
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
  // Only memory changed; a save writes the workspace only when it names it (the page
  // names it when the user changed the folder), and then the one now in use.
  EXPECT_EQ(settingsFile(), json({{"model", "kept"}}));
  post("/api/settings", R"({"model":"m2"})");
  EXPECT_EQ(settingsFile(), json({{"model", "m2"}}));
  post("/api/settings", R"({"workspace":"ignored text"})");
  EXPECT_EQ(settingsFile(), json({{"model", "m2"}, {"workspace", tmp.file("other")}}));
}

TEST_F(SettingsRoutesTest, ReplySaysWhereTheKeyInUseComesFrom) {
  start();
  const auto source = [this](const std::string& body) {
    const json reply = post("/api/settings", body).json();
    EXPECT_EQ(reply["settings"]["xai_key_source"], get("/api/status").json()["xai_key_source"]) << body;
    return reply["settings"]["xai_key_source"].get<std::string>();
  };
  env.unset("XAI_API_KEY");
  EXPECT_EQ(source("{}"), "none");
  ASSERT_TRUE(ApiKeyStorage::save("stored-by-option"));
  EXPECT_EQ(source("{}"), "key_file");
  env.set("XAI_API_KEY", "env-key");
  EXPECT_EQ(source("{}"), "environment");
  EXPECT_EQ(source(R"({"xai_api_key":"saved-key"})"), "settings");
  EXPECT_EQ(source(R"({"xai_api_key":""})"), "environment");
}

}  // namespace
}  // namespace deze::test
