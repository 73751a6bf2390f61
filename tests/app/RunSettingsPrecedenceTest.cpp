// Which source a serving run's settings come from: the defaults, the command line, the
// saved serve settings; and the notice of saved values that took a given one's place.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/Config.h"
#include "app/ServeStartup.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

class RunSettingsPrecedenceTest : public test::TempDirTest {
 protected:
  test::IsolatedHome env{tmp.path()};
};

struct SettingCase {
  const char* name;
  const char* savedKey;              // member of settings.json
  std::string RunSettings::*member;  // the setting in the configuration
  const char* defaultValue;
  const char* noteName;  // how the notice names it
};

TEST_F(RunSettingsPrecedenceTest, SavedOverCommandLineOverDefaults) {
  const SettingCase settings[] = {
      {"model", "model", &RunSettings::model, kDefaultModel, "model"},
      {"workspace", "workspace", &RunSettings::workspace, ".", "workspace"},
      {"platform URL", "platform_url", &RunSettings::platformUrl, kDefaultPlatformUrl, "platform URL"},
  };
  struct SourceCase {
    std::optional<std::string> commandLine;
    std::optional<std::string> saved;
    std::string expected;  // "default" for the default
    bool noted;
  };
  const SourceCase sources[] = {
      {std::nullopt, std::nullopt, "default", false},
      {"given", std::nullopt, "given", false},
      {std::nullopt, "saved", "saved", true},
      {"given", "saved", "saved", true},
      {"given", "given", "given", false},  // the same value replaces nothing
      {"given", "", "given", false},       // an empty saved text counts as absent
  };
  for (const SettingCase& setting : settings) {
    for (const SourceCase& source : sources) {
      Config run;
      if (source.commandLine) run.*setting.member = *source.commandLine;
      if (source.saved)
        tmp.write(".reveruroz/settings.json",
                  std::string(R"({")") + setting.savedKey + R"(":")" + *source.saved + R"("})");
      else
        std::filesystem::remove(tmp.file(".reveruroz/settings.json"));
      const ServeConfig applied = loadServeStartup(serveConfigFor(run));
      const std::string expected = source.expected == "default" ? setting.defaultValue : source.expected;
      const std::string context = std::string(setting.name) + " given " + source.commandLine.value_or("-") +
                                  ", saved " + source.saved.value_or("-");
      EXPECT_EQ(applied.*setting.member, expected) << context;
      if (source.noted) {
        const std::string given = source.commandLine.value_or(setting.defaultValue);
        EXPECT_EQ(applied.startupNote,
                  std::string("Saved settings (settings.json) in place of the command line's: ") +
                      setting.noteName + " \"" + expected + "\" (command line: \"" + given + "\")\n\n")
            << context;
      } else {
        EXPECT_EQ(applied.startupNote, "") << context;
      }
    }
  }
}

TEST_F(RunSettingsPrecedenceTest, BillingAndOwnKeyHaveOnlyDefaultsAndSavedValues) {
  Config run;
  ServeConfig applied = loadServeStartup(serveConfigFor(run));
  EXPECT_EQ(applied.chatBilling, "platform");
  EXPECT_EQ(applied.xaiApiKey, "");
  tmp.write(".reveruroz/settings.json", R"({"chat_billing":"xai_direct","xai_api_key":"saved-key"})");
  applied = loadServeStartup(serveConfigFor(run));
  EXPECT_EQ(applied.chatBilling, "xai_direct");
  EXPECT_EQ(applied.xaiApiKey, "saved-key");
  EXPECT_EQ(applied.startupNote, "");  // not a command-line value: nothing was replaced
}

TEST_F(RunSettingsPrecedenceTest, ServeConfigTakesTheRunsSharedSettingsAndRoute) {
  env.set("XAI_API_KEY", "run-key");
  Config run;
  run.port = 9123;
  run.host = "127.0.0.1";
  run.session = "s";
  run.localMode = true;
  run.vpsId = "vps";
  run.task = "not a server setting";
  const ServeConfig serve = serveConfigFor(run);
  EXPECT_EQ(serve.port, 9123);
  EXPECT_EQ(serve.host, "127.0.0.1");
  EXPECT_EQ(serve.session, "s");
  EXPECT_TRUE(serve.localMode);
  EXPECT_EQ(serve.vpsId, "vps");
  EXPECT_EQ(serve.apiKey, "run-key");
  EXPECT_EQ(serve.chatEndpointUrl, std::string(test::kUnreachableBaseUrl) + "/v1/chat/completions");
  EXPECT_EQ(serve.chatBilling, "platform");
  EXPECT_EQ(serve.xaiApiKey, "");
}

}  // namespace
}  // namespace deze
