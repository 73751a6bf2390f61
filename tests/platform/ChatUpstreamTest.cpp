/*
 * Tests how the chat upstream picks its key, URL, billing label and route from the serve config,
 * the environment, the stored settings and login files, and a shared platform key. A parameterized
 * table gives each case an isolated home and writes the settings and login files only when the
 * case asks for them. Each case calls resolvePlatformChatAuth, then checks chatBillingLabel on the
 * URL it produced and activeChatRoute on the same config. Two smaller tests pin the lookup order
 * of resolveBillingXaiKey and which URLs are labelled platform.
 */
#include "platform/ChatUpstream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

// Every case points XAI_BASE_URL at this base; kXaiChat is the chat completions URL the code
// builds from it.
constexpr const char* kXaiBase = "https://xai.test";
constexpr const char* kXaiChat = "https://xai.test/v1/chat/completions";

// One table row: the inputs, where an empty string means the source is absent, then the expected
// key, URL, label and route. Billing defaults to platform and the configured key to cfg-key, so
// each case states only what differs.
struct RouteCase {
  const char* name;
  // Inputs
  bool localMode = false;
  std::string billing = "platform";
  std::string configXaiKey;
  std::string envKey;
  std::string storedKey;
  // Passed as the shared platform key to both resolvePlatformChatAuth and activeChatRoute.
  std::string platformKey;
  std::string loginAgentKey;  // "" = no stored login
  std::string loginPlatformUrl;
  std::string apiKey = "cfg-key";
  std::string endpoint;
  // Expected
  std::string key;
  std::string url;
  std::string label;
  std::string route;
};

class ChatRouteChoiceTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  test::TempDir home;
  test::IsolatedHome env{home.path()};
};

TEST_P(ChatRouteChoiceTest, ChoosesKeyUrlLabelAndRoute) {
  const RouteCase& c = GetParam();
  env.set("XAI_BASE_URL", kXaiBase);
  if (c.envKey.empty())
    env.unset("XAI_API_KEY");
  else
    env.set("XAI_API_KEY", c.envKey);
  // The settings file holds only api_key. The login file below is written when either login field
  // is set, so a login with an empty agent key can exist.
  if (!c.storedKey.empty())
    home.write(".reveruroz/config.json", nlohmann::json{{"api_key", c.storedKey}}.dump());
  if (!c.loginAgentKey.empty() || !c.loginPlatformUrl.empty())
    home.write(".reveruroz/auth.json", nlohmann::json{{"agent_key", c.loginAgentKey},
                                                      {"node_id", "node_0123456789ab"},
                                                      {"platform_url", c.loginPlatformUrl}}
                                           .dump());

  ServeConfig config;
  config.localMode = c.localMode;
  config.chatBilling = c.billing;
  config.xaiApiKey = c.configXaiKey;
  config.apiKey = c.apiKey;
  config.chatEndpointUrl = c.endpoint;
  config.platformUrl = "https://cfg.platform";

  // Seeded with junk so each case shows that both outputs are overwritten, even with an empty key.
  std::string key = "stale";
  std::string url = "stale";
  resolvePlatformChatAuth(config, key, url, c.platformKey);
  EXPECT_EQ(key, c.key);
  EXPECT_EQ(url, c.url);
  EXPECT_EQ(chatBillingLabel(url), c.label);
  EXPECT_EQ(activeChatRoute(config, c.platformKey), c.route);
}

// Takes the filler as an abbreviated template parameter, so each case is a lambda that sets only
// its own fields, plus the name that labels the generated test.
RouteCase make(const char* name, auto&& fill) {
  RouteCase c;
  c.name = name;
  fill(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChatRouteChoiceTest,
    ::testing::Values(
        make("LocalNoKeyUsesConfiguredKey",
             [](RouteCase& c) {
               // Local mode skips the shared key and the login. With no own xAI key it falls back
               // to the configured key cfg-key on xAI.
               c.localMode = true;
               c.platformKey = "shared";
               c.loginAgentKey = "agent";
               c.key = "cfg-key", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("LocalPrefersConfiguredXaiKey",
             [](RouteCase& c) {
               c.localMode = true;
               c.configXaiKey = "own", c.envKey = "env", c.storedKey = "stored";
               c.key = "own", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("LocalEnvBeforeStored",
             [](RouteCase& c) {
               c.localMode = true;
               c.envKey = "env", c.storedKey = "stored";
               c.key = "env", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("LocalStoredKey",
             [](RouteCase& c) {
               c.localMode = true;
               c.storedKey = "stored";
               c.key = "stored", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("DirectBillingWithKeyBeatsSharedAndLogin",
             [](RouteCase& c) {
               // Direct billing with a key of its own uses that key even when a shared key and a
               // login exist.
               c.billing = "xai_direct", c.envKey = "env", c.platformKey = "shared",
               c.loginAgentKey = "agent";
               c.key = "env", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("DirectBillingWithoutKeyFallsToShared",
             [](RouteCase& c) {
               c.billing = "xai_direct", c.platformKey = "shared", c.loginAgentKey = "agent";
               c.key = "shared", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("DirectBillingWithoutKeyFallsToLogin",
             [](RouteCase& c) {
               // With no own key and no shared key, the login is used: its agent key, and its URL
               // plus /platform/api/agent/chat, labelled and routed platform.
               c.billing = "xai_direct", c.loginAgentKey = "agent",
               c.loginPlatformUrl = "https://login.platform";
               c.key = "agent", c.url = "https://login.platform/platform/api/agent/chat",
               c.label = "platform", c.route = "platform";
             }),
        make("PlatformBillingIgnoresOwnKey",
             [](RouteCase& c) {
               // Platform billing never takes the own key; the shared key goes to xAI.
               c.configXaiKey = "own", c.platformKey = "shared";
               c.key = "shared", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("LoginWithoutUrlUsesConfiguredPlatform",
             [](RouteCase& c) {
               c.loginAgentKey = "agent";
               c.key = "agent", c.url = "https://cfg.platform/platform/api/agent/chat", c.label = "platform",
               c.route = "platform";
             }),
        make("LoginWithoutAgentKeyIsNotLinked",
             [](RouteCase& c) {
               // A login file with an empty agent key counts as no login, so the configured key is
               // used on xAI.
               c.loginPlatformUrl = "https://login.platform";
               c.key = "cfg-key", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("UnrelatedEndpointIsUnknownButBilledDirect",
             [](RouteCase& c) {
               // An endpoint override is used verbatim. It is labelled xai_direct because it is
               // not the agent chat route, but its route is unknown.
               c.endpoint = "http://other.example/v1/chat";
               c.key = "cfg-key", c.url = "http://other.example/v1/chat", c.label = "xai_direct",
               c.route = "unknown";
             }),
        make("NothingConfiguredUsesXai",
             [](RouteCase& c) {
               c.apiKey = "";
               c.key = "", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        // The last resort without a key of its own takes the user's key that status
        // reports, in its order, but only to the xAI API's host.
        make("LastResortWithoutKeyTakesTheSettingsKey",
             [](RouteCase& c) {
               c.apiKey = "", c.configXaiKey = "own", c.envKey = "env", c.storedKey = "stored";
               c.key = "own", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("LastResortWithoutKeyTakesTheStoredKey",
             [](RouteCase& c) {
               // An endpoint equal to the xAI chat URL still counts as the xAI host, so the stored
               // key is handed out.
               c.apiKey = "", c.storedKey = "stored", c.endpoint = kXaiChat;
               c.key = "stored", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("LastResortKeepsAKeyOfItsOwn",
             [](RouteCase& c) {
               // A nonempty configured key is kept even when an own xAI key exists.
               c.configXaiKey = "own";
               c.key = "cfg-key", c.url = kXaiChat, c.label = "xai_direct", c.route = "xai_direct";
             }),
        make("UnrelatedEndpointNeverGetsTheUsersKey",
             [](RouteCase& c) {
               // Own and environment keys exist, but an endpoint on another host gets an empty
               // key.
               c.apiKey = "", c.configXaiKey = "own", c.envKey = "env";
               c.endpoint = "http://other.example/v1/chat";
               c.key = "", c.url = "http://other.example/v1/chat", c.label = "xai_direct",
               c.route = "unknown";
             }),
        // The xAI host's name before an "@" names a user, not the host.
        make("UserNameLikeTheXaiHostNeverGetsTheUsersKey",
             [](RouteCase& c) {
               c.apiKey = "", c.configXaiKey = "own";
               // The host here is other.example, so the key stays empty; the route still reads
               // xai_direct, the value this case pins.
               c.endpoint = "https://xai.test:x@other.example/v1/chat";
               c.key = "", c.url = "https://xai.test:x@other.example/v1/chat", c.label = "xai_direct",
               c.route = "xai_direct";
             })),
    [](const auto& info) { return std::string(info.param.name); });

// Lookup order, lowest first: nothing gives an empty key, then the stored file, then the
// environment, then the config. An environment variable set to an empty value does not hide the
// stored key.
TEST(ResolveBillingXaiKeyTest, ConfiguredThenEnvironmentThenStored) {
  test::TempDir home;
  test::IsolatedHome env{home.path()};
  ServeConfig config;
  EXPECT_EQ(resolveBillingXaiKey(config), "");
  home.write(".reveruroz/config.json", R"({"api_key":"stored"})");
  EXPECT_EQ(resolveBillingXaiKey(config), "stored");
  env.set("XAI_API_KEY", "");
  EXPECT_EQ(resolveBillingXaiKey(config), "stored");
  env.set("XAI_API_KEY", "env");
  EXPECT_EQ(resolveBillingXaiKey(config), "env");
  config.xaiApiKey = "own";
  EXPECT_EQ(resolveBillingXaiKey(config), "own");
}

// Only the agent chat path is labelled platform; any other URL, including an empty one, is
// xai_direct.
TEST(ChatBillingLabelTest, PlatformOnlyForTheAgentChatRoute) {
  EXPECT_EQ(chatBillingLabel("https://p.example/platform/api/agent/chat"), "platform");
  EXPECT_EQ(chatBillingLabel("https://api.x.ai/v1/chat/completions"), "xai_direct");
  EXPECT_EQ(chatBillingLabel(""), "xai_direct");
}

}  // namespace
}  // namespace deze
