// What a serving run loads before it builds its server.

#include "app/ServeStartup.h"

#include <gtest/gtest.h>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/TestScopes.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

class ServeStartupTest : public test::TempDirTest {
 protected:
  // Isolates the home to the temporary folder, so the settings and custom tools written under
  // .reveruroz there are what loading reads.
  test::IsolatedHome env{tmp.path()};
};

TEST_F(ServeStartupTest, AppliesSavedSettingsAndLoadsCustomTools) {
  // The empty platform_url counts as absent, so the configured one stays; the relative workspace
  // with its trailing dot comes back canonical.
  tmp.write(".reveruroz/settings.json",
            R"({"model":"saved-model","workspace":"saved-ws/.","platform_url":"","chat_billing":"xai_direct",
                "xai_api_key":"saved-key","allowed_origin":"https://app.example"})");
  tmp.write("saved-ws/.keep", "");
  // The relative saved workspace resolves against this working folder.
  test::CwdGuard cwd(tmp.path());
  tmp.write(".reveruroz/custom_tools/custom_started.json", R"({"name":"custom_started"})");
  tmp.write(".reveruroz/custom_tools/custom_started.py", "print(1)\n");
  ServeConfig config;
  config.platformUrl = "https://cli.platform";
  const ServeConfig applied = loadServeStartup(config);
  EXPECT_EQ(applied.model, "saved-model");
  EXPECT_EQ(applied.workspace, tmp.file("saved-ws"));
  EXPECT_EQ(applied.platformUrl, "https://cli.platform");
  EXPECT_EQ(applied.chatBilling, "xai_direct");
  EXPECT_EQ(applied.xaiApiKey, "saved-key");
  EXPECT_EQ(applied.allowedOrigin, "https://app.example");
  EXPECT_TRUE(ToolRegistry::isCustomTool("custom_started"));
  // Custom tools are added beside the built-in ones, not in their place.
  EXPECT_TRUE(ToolRegistry::hasTool("read_file", Mode::Agent));
}

}  // namespace
}  // namespace deze
