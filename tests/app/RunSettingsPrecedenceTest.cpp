// Which source a serving run's settings come from: the defaults, the command line, the
// saved serve settings; and the notice of saved values that took a given one's place.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/Config.h"
#include "app/ServeStartup.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/TestScopes.h"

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
  bool RunSettings::Given::*given;   // its mark of a value from the command line
  std::string defaultValue;
  std::string givenValue, savedValue;  // a command-line value and a saved one
  const char* noteName;                // how the notice names it
};

// A value the notice quotes.
std::string quoted(const std::string& value) { return "\"" + value + "\""; }

TEST_F(RunSettingsPrecedenceTest, SavedOverCommandLineOverDefaultsAndTheNoteSaysWhichItReplaced) {
  tmp.write("given-ws/.keep", "");
  tmp.write("saved-ws/.keep", "");
  const SettingCase settings[] = {
      {"model", "model", &RunSettings::model, &RunSettings::Given::model, kDefaultModel, "given", "saved",
       "model"},
      {"workspace", "workspace", &RunSettings::workspace, &RunSettings::Given::workspace, ".",
       tmp.file("given-ws"), tmp.file("saved-ws"), "workspace"},
      {"platform URL", "platform_url", &RunSettings::platformUrl, &RunSettings::Given::platformUrl,
       kDefaultPlatformUrl, "https://given.example", "https://saved.example", "platform URL"},
  };
  enum class Source { Default, Given, Saved };
  struct SourceCase {
    bool commandLine;             // the command line gives the setting
    std::optional<Source> saved;  // what the file holds: nothing, the given value, the saved one
    bool savedEmpty;              // the file holds an empty text
    Source expected;
  };
  const SourceCase sources[] = {
      {false, std::nullopt, false, Source::Default}, {true, std::nullopt, false, Source::Given},
      {false, Source::Saved, false, Source::Saved},  // noted: in place of the default
      {true, Source::Saved, false, Source::Saved},   // noted: in place of the command line's
      {true, Source::Given, false, Source::Given},   // the same value replaces nothing
      {true, std::nullopt, true, Source::Given},     // an empty saved text counts as absent
  };
  for (const SettingCase& setting : settings) {
    for (const SourceCase& source : sources) {
      const auto valueOf = [&](Source which) {
        return which == Source::Given   ? setting.givenValue
               : which == Source::Saved ? setting.savedValue
                                        : setting.defaultValue;
      };
      Config run;
      if (source.commandLine) {
        run.*setting.member = setting.givenValue;
        run.given.*setting.given = true;
      }
      if (source.saved || source.savedEmpty)
        tmp.write(".reveruroz/settings.json",
                  nlohmann::json{{setting.savedKey, source.saved ? valueOf(*source.saved) : ""}}.dump());
      else
        std::filesystem::remove(tmp.file(".reveruroz/settings.json"));
      const ServeConfig applied = loadServeStartup(serveConfigFor(run));
      const std::string context = std::string(setting.name) + (source.commandLine ? " given" : " not given") +
                                  ", saved " + (source.saved ? valueOf(*source.saved) : "-");
      EXPECT_EQ(applied.*setting.member, valueOf(source.expected)) << context;
      if (source.saved == Source::Saved) {
        const std::string replaced = source.commandLine ? "the command line's " + quoted(setting.givenValue)
                                                        : "the default " + quoted(setting.defaultValue);
        EXPECT_EQ(applied.startupNote,
                  "Saved settings (settings.json) in use: " + std::string(setting.noteName) + " " +
                      quoted(setting.savedValue) + " (in place of " + replaced + ")\n\n")
            << context;
      } else {
        EXPECT_EQ(applied.startupNote, "") << context;
      }
    }
  }
}

// A saved workspace is taken as the workspace route takes one: canonical, and only a
// folder; any other keeps the workspace the server had, and the note says so.
TEST_F(RunSettingsPrecedenceTest, SavedWorkspaceIsTakenOnlyAsAFolderAndCanonical) {
  tmp.write("cli-ws/.keep", "");
  tmp.write("saved/inner/.keep", "");
  tmp.write("a-file", "x");
  std::filesystem::create_symlink(tmp.file("saved"), tmp.file("saved-link"));
  test::CwdGuard cwd(tmp.path());
  struct Case {
    const char* name;
    std::string saved;     // the file's "workspace"
    std::string expected;  // the workspace served
    std::string refusal;   // the reason in the note ("" when the saved one is used)
  };
  const Case cases[] = {
      {"missing folder", tmp.file("gone"), tmp.file("cli-ws"), "invalid path: No such file or directory"},
      {"regular file", tmp.file("a-file"), tmp.file("cli-ws"), "path is not a directory"},
      {"below a file", tmp.file("a-file/sub"), tmp.file("cli-ws"), "invalid path: Not a directory"},
      {"relative", "saved/inner", tmp.file("saved/inner"), ""},
      {"through a link, with dots", tmp.file("saved-link/./inner/.."), tmp.file("saved"), ""},
      {"good", tmp.file("saved"), tmp.file("saved"), ""},
  };
  for (const Case& c : cases) {
    for (const bool given : {true, false}) {
      tmp.write(".reveruroz/settings.json", nlohmann::json{{"workspace", c.saved}}.dump());
      Config run;
      run.workspace = tmp.file("cli-ws");
      run.given.workspace = given;
      const ServeConfig applied = loadServeStartup(serveConfigFor(run));
      const std::string context = std::string(c.name) + (given ? ", given" : ", default");
      EXPECT_EQ(applied.workspace, c.expected) << context;
      const std::string before =
          (given ? "the command line's " : "the default ") + quoted(tmp.file("cli-ws"));
      if (c.refusal.empty()) {
        EXPECT_EQ(applied.startupNote, "Saved settings (settings.json) in use: workspace " +
                                           quoted(c.expected) + " (in place of " + before + ")\n\n")
            << context;
      } else {
        EXPECT_EQ(applied.startupNote, "Saved settings (settings.json) not usable: workspace " +
                                           quoted(c.saved) + " (" + c.refusal + "; " + before +
                                           " is used)\n\n")
            << context;
      }
    }
  }
}

TEST_F(RunSettingsPrecedenceTest, TheNoteNamesEveryReplacedAndRefusedSettingOnce) {
  tmp.write("cli-ws/.keep", "");
  tmp.write(".reveruroz/settings.json", nlohmann::json{{"model", "saved-model"},
                                                       {"workspace", tmp.file("gone")},
                                                       {"platform_url", "https://saved.example"},
                                                       {"chat_billing", "xai_direct"}}
                                            .dump());
  Config run;
  run.model = "cli-model";
  run.given.model = true;
  run.workspace = tmp.file("cli-ws");
  run.given.workspace = true;
  const ServeConfig applied = loadServeStartup(serveConfigFor(run));
  EXPECT_EQ(applied.startupNote,
            "Saved settings (settings.json) in use: model \"saved-model\" (in place of the command line's "
            "\"cli-model\"), platform URL \"https://saved.example\" (in place of the default \"" +
                std::string(kDefaultPlatformUrl) +
                "\")\n"
                "Saved settings (settings.json) not usable: workspace \"" +
                tmp.file("gone") + "\" (invalid path: No such file or directory; the command line's \"" +
                tmp.file("cli-ws") + "\" is used)\n\n");
  EXPECT_EQ(applied.chatBilling, "xai_direct");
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
