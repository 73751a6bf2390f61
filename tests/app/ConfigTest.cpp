/*
 * Checks Config's choice of API key and chat endpoint, its key and port validation, and its
 * workspace resolution. Each test runs inside a temporary isolated home, so stored keys, logins
 * and environment variables come only from the test.
 */
#include "app/Config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

class ConfigTest : public test::TempDirTest {
 protected:
  // Stores a login through AuthManager. An ASSERT in this void helper only returns from the
  // helper, while the failure still marks the test.
  void link(const std::string& agentKey, const std::string& platformUrl) {
    AuthTokens login;
    login.agentKey = agentKey;
    login.platformUrl = platformUrl;
    ASSERT_TRUE(AuthManager::save(login));
  }
  // Declared in the derived class, so it is built after the TempDirTest base that owns tmp.
  test::IsolatedHome env{tmp.path()};
};

// A stored key is used when the variable is empty, and a non-empty environment value wins over it.
TEST_F(ConfigTest, XaiKeyFromEnvironmentThenStore) {
  Config config;
  EXPECT_EQ(config.xaiApiKey(), "");
  ASSERT_TRUE(ApiKeyStorage::save("stored"));
  env.set("XAI_API_KEY", "");
  EXPECT_EQ(config.xaiApiKey(), "stored");
  env.set("XAI_API_KEY", "from-env");
  EXPECT_EQ(config.xaiApiKey(), "from-env");
}

// A stored agent key routes to the platform unless localMode is set. An empty login URL falls back
// to config.platformUrl. A login without an agent key falls back to the xAI key.
TEST_F(ConfigTest, KeyAndUrlChoice) {
  struct Case {
    bool localMode;
    std::string agentKey;  // "" with linked=false: no login stored
    bool linked;
    std::string loginUrl;
    std::string expectKey;
    std::string expectUrl;
  } cases[] = {
      {false, "", false, "", "xai", "http://127.0.0.1:9/v1/chat/completions"},
      {true, "agent", true, "http://p", "xai", "http://127.0.0.1:9/v1/chat/completions"},
      {false, "agent", true, "http://p", "agent", "http://p/platform/api/agent/chat"},
      {false, "agent", true, "", "agent", "http://default/platform/api/agent/chat"},
      {false, "", true, "http://p", "xai", "http://127.0.0.1:9/v1/chat/completions"},
  };
  env.set("XAI_API_KEY", "xai");
  for (const auto& c : cases) {
    // Removes the stored state so a login saved by an earlier case does not carry over.
    std::filesystem::remove_all(tmp.file(".reveruroz"));
    if (c.linked) link(c.agentKey, c.loginUrl);
    Config config;
    config.localMode = c.localMode;
    config.platformUrl = "http://default";
    EXPECT_EQ(config.effectiveApiKey(), c.expectKey) << c.agentKey << c.localMode;
    EXPECT_EQ(config.chatEndpointUrl(), c.expectUrl) << c.agentKey << c.localMode;
    EXPECT_TRUE(config.validate());
  }
}

TEST_F(ConfigTest, NoKeyAnywhereFailsValidation) {
  Config config;
  EXPECT_EQ(config.effectiveApiKey(), "");
  EXPECT_FALSE(config.validate());
  EXPECT_EQ(config.chatEndpointUrl(), "http://127.0.0.1:9/v1/chat/completions");
}

TEST_F(ConfigTest, PortRange) {
  Config config;
  for (int port : {0, 65536, -1}) {
    config.port = port;
    EXPECT_FALSE(config.validateServe()) << port;
  }
  for (int port : {1, 8080, 65535}) {
    config.port = port;
    EXPECT_TRUE(config.validateServe()) << port;
  }
}

// A path that does not exist is kept exactly as given. An existing one is canonicalized, and "."
// resolves to the canonical working directory.
TEST_F(ConfigTest, WorkspaceResolution) {
  Config config;
  config.workspace = tmp.path() + "/missing/../still-missing";
  config.resolveWorkspace();
  EXPECT_EQ(config.workspace, tmp.path() + "/missing/../still-missing");  // absolute, untouched

  std::filesystem::create_directories(tmp.file("real/sub"));
  config.workspace = tmp.path() + "/real/./sub/..";
  config.resolveWorkspace();
  EXPECT_EQ(config.workspace, tmp.path() + "/real");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  config.workspace = ".";
  config.resolveWorkspace();
  EXPECT_EQ(config.workspace, std::filesystem::canonical(cwd).string());
}

}  // namespace
}  // namespace deze
