/*
 * Checks how settings JSON is merged into a ServeConfig that already holds command-line values. A
 * table of cases runs through one parameterized test, and each case gives the JSON text and the
 * five members expected afterwards. Across the rows, a key replaces its member only when it has
 * the right type and an accepted value. Missing keys, non-object roots, other types and unknown
 * keys leave the earlier value alone. A separate test shows that allowedOriginFromSettings returns
 * only a string value and gives "" in every other case.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/ServeConfig.h"

namespace deze {
namespace {

// One table row: the settings text to parse, followed by the expected model, workspace,
// platformUrl, chatBilling and xaiApiKey once the settings are applied.
struct SettingsCase {
  const char* name;
  const char* settings;  // JSON text
  std::string model;
  std::string workspace;
  std::string platformUrl;
  std::string chatBilling;
  std::string xaiApiKey;
};

// Plays the role of the command-line values. chatBilling and xaiApiKey keep their defaults, which
// the Empty row shows to be "platform" and "".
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
  // Every row holds valid JSON, so parse never throws here. "[1,2]" parses to an array, which lets
  // the NotAnObject row exercise the non-object branch.
  applyServeSettings(config, nlohmann::json::parse(c.settings));
  EXPECT_EQ(config.model, c.model);
  EXPECT_EQ(config.workspace, c.workspace);
  EXPECT_EQ(config.platformUrl, c.platformUrl);
  EXPECT_EQ(config.chatBilling, c.chatBilling);
  EXPECT_EQ(config.xaiApiKey, c.xaiApiKey);
  // Members the settings never touch.
  EXPECT_EQ(config.port, 8080);
  // port and host must keep their defaults even though the OtherKeysIgnored row supplies a "port"
  // key.
  EXPECT_EQ(config.host, "0.0.0.0");
}

// The rows show these rules: a number, null or bool value leaves the member as it was; an empty
// platform_url counts as absent; chat_billing is matched with case, so "XAI_DIRECT" is rejected.
// The final lambda names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyServeSettingsTest,
    ::testing::Values(
        SettingsCase{"Empty", "{}", "cli-model", "/cli/ws", "https://cli.platform", "platform", ""},
        SettingsCase{"NotAnObject", "[1,2]", "cli-model", "/cli/ws", "https://cli.platform", "platform", ""},
        SettingsCase{
            "AllTexts",
            R"({"model":"m2","workspace":"/w2","platform_url":"https://p2","chat_billing":"xai_direct",
                         "xai_api_key":"xk"})",
            "m2", "/w2", "https://p2", "xai_direct", "xk"},
        SettingsCase{"BillingPlatform", R"({"chat_billing":"platform"})", "cli-model", "/cli/ws",
                     "https://cli.platform", "platform", ""},
        SettingsCase{"BillingOtherText", R"({"chat_billing":"XAI_DIRECT"})", "cli-model", "/cli/ws",
                     "https://cli.platform", "platform", ""},
        SettingsCase{"ModelNumber", R"({"model":42,"workspace":null,"xai_api_key":true})", "cli-model",
                     "/cli/ws", "https://cli.platform", "platform", ""},
        SettingsCase{"EmptyPlatformUrlCountsAsAbsent", R"({"platform_url":""})", "cli-model", "/cli/ws",
                     "https://cli.platform", "platform", ""},
        SettingsCase{"OtherKeysIgnored", R"({"theme":"dark","port":9000})", "cli-model", "/cli/ws",
                     "https://cli.platform", "platform", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A number value, an object without the key, and an array root each give "".
TEST(AllowedOriginFromSettingsTest, TakesOnlyText) {
  EXPECT_EQ(allowedOriginFromSettings(nlohmann::json::parse(R"({"allowed_origin":"https://app.example"})")),
            "https://app.example");
  EXPECT_EQ(allowedOriginFromSettings(nlohmann::json::parse(R"({"allowed_origin":7})")), "");
  EXPECT_EQ(allowedOriginFromSettings(nlohmann::json::object()), "");
  EXPECT_EQ(allowedOriginFromSettings(nlohmann::json::array()), "");
}

}  // namespace
}  // namespace deze
