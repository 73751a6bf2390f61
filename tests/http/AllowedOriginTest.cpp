/*
 * Tests how settings JSON is applied to a ServeConfig, and which allowed_origin values are
 * accepted. Each table case applies one JSON text to the same base config and states the five
 * members expected afterwards, while port and host must keep their defaults. The origin tests
 * check that isValidWebOrigin and allowedOriginFromSettings agree: a value is taken whole when
 * valid, and "" otherwise.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/AllowedOrigin.h"
#include "settings/RunSettings.h"
#include "settings/ServeSettings.h"

namespace deze {
namespace {

struct SettingsCase {
  const char* name;
  const char* settings;  // JSON text
  // Expected value after applying the settings, as are the four members below.
  std::string model;
  std::string workspace;
  std::string platformUrl;
  std::string chatBilling;
  std::string xaiApiKey;
};

ServeConfig baseConfig() {
  ServeConfig config;
  config.model = "cli-model";
  config.workspace = "/cli/ws";
  config.platformUrl = "https://cli.platform";
  return config;
}

class ApplyServeSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ApplyServeSettingsTest, OverridesOnlyUsableMembers) {
  const SettingsCase& c = GetParam();
  ServeConfig config = baseConfig();
  // A value replaces the base only when it is a non-empty string, and for workspace an existing
  // folder.
  applyServeSettings(config, nlohmann::json::parse(c.settings));
  EXPECT_EQ(config.model, c.model);
  EXPECT_EQ(config.workspace, c.workspace);
  EXPECT_EQ(config.platformUrl, c.platformUrl);
  EXPECT_EQ(config.chatBilling, c.chatBilling);
  EXPECT_EQ(config.xaiApiKey, c.xaiApiKey);
  // Members the settings never touch.
  EXPECT_EQ(config.port, 8080);
  EXPECT_EQ(config.host, "0.0.0.0");
}

// Input that is not an object changes nothing, and neither do values of another JSON type. "/"
// passes as an existing folder while "/no/such/folder" is refused. chat_billing takes only the
// exact "xai_direct": the upper-case spelling leaves "platform". Unknown keys, even "port", are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyServeSettingsTest,
    ::testing::Values(
        SettingsCase{"Empty", "{}", "cli-model", "/cli/ws", "https://cli.platform", "platform", ""},
        SettingsCase{"NotAnObject", "[1,2]", "cli-model", "/cli/ws", "https://cli.platform", "platform", ""},
        SettingsCase{"AllTexts",
                     R"({"model":"m2","workspace":"/","platform_url":"https://p2","chat_billing":"xai_direct",
                         "xai_api_key":"xk"})",
                     "m2", "/", "https://p2", "xai_direct", "xk"},
        SettingsCase{"WorkspaceThatIsNoFolderIsRefused", R"({"workspace":"/no/such/folder"})", "cli-model",
                     "/cli/ws", "https://cli.platform", "platform", ""},
        SettingsCase{"BillingPlatform", R"({"chat_billing":"platform"})", "cli-model", "/cli/ws",
                     "https://cli.platform", "platform", ""},
        SettingsCase{"BillingOtherText", R"({"chat_billing":"XAI_DIRECT"})", "cli-model", "/cli/ws",
                     "https://cli.platform", "platform", ""},
        SettingsCase{"ModelNumber", R"({"model":42,"workspace":null,"xai_api_key":true})", "cli-model",
                     "/cli/ws", "https://cli.platform", "platform", ""},
        SettingsCase{"EmptyPlatformUrlCountsAsAbsent", R"({"platform_url":""})", "cli-model", "/cli/ws",
                     "https://cli.platform", "platform", ""},
        SettingsCase{"EmptyModelAndWorkspaceCountAsAbsent", R"({"model":"","workspace":""})", "cli-model",
                     "/cli/ws", "https://cli.platform", "platform", ""},
        SettingsCase{"OtherKeysIgnored", R"({"theme":"dark","port":9000})", "cli-model", "/cli/ws",
                     "https://cli.platform", "platform", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a string value is taken; a number, a missing key, or an array in place of an object yields
// "".
TEST(AllowedOriginFromSettingsTest, TakesOnlyText) {
  EXPECT_EQ(allowedOriginFromSettings(nlohmann::json::parse(R"({"allowed_origin":"https://app.example"})")),
            "https://app.example");
  EXPECT_EQ(allowedOriginFromSettings(nlohmann::json::parse(R"({"allowed_origin":7})")), "");
  EXPECT_EQ(allowedOriginFromSettings(nlohmann::json::object()), "");
  EXPECT_EQ(allowedOriginFromSettings(nlohmann::json::array()), "");
}

// Accepted: one http or https origin, scheme in any case, host, optional port of 1 to 65535 in
// digits, IPv6 in brackets. Refused: "null", wildcards, any path or trailing slash, queries, user
// info, lists, other schemes, empty host or port, and trailing whitespace.
TEST(AllowedOriginFromSettingsTest, TakesOnlyOneHttpOrigin) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"https://app.example", true},
      {"http://localhost:3000", true},
      {"HTTPS://App.Example:443", true},
      {"http://192.0.2.7:8080", true},
      {"http://[::1]:8080", true},
      {"http://[2001:db8::1]", true},
      {"null", false},
      {"*", false},
      {"https://*.example", false},
      {"https://app.example/", false},
      {"https://app.example/path", false},
      {"https://app.example?x=1", false},
      {"https://user@app.example", false},
      {"https://app.example https://other.example", false},
      {"https://app.example,https://other.example", false},
      {"ftp://app.example", false},
      {"file://", false},
      {"https://", false},
      {"https://app.example:", false},
      {"https://app.example:0", false},
      {"https://app.example:65536", false},
      {"https://app.example:80x", false},
      {"https://[::1", false},
      {"app.example", false},
      {"https://app.example\n", false},
  };
  for (const auto& c : cases) {
    // A rejected value comes back from the settings as "", an accepted one unchanged.
    EXPECT_EQ(isValidWebOrigin(c.value), c.accepted) << c.value;
    EXPECT_EQ(allowedOriginFromSettings(nlohmann::json{{"allowed_origin", c.value}}),
              c.accepted ? c.value : "")
        << c.value;
  }
}

}  // namespace
}  // namespace deze
