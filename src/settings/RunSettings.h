#pragma once
// The settings of one program run, with their defaults written once: what the command
// line and the local server share (RunSettings), and what the server adds to them
// (ServeConfig: the last-resort chat route, who pays for chats, the allowed origin).
//
// Where each setting comes from, later sources over earlier ones:
//   1. the defaults below;
//   2. the command line (app/CommandLine.cpp writes into the run's Config);
//   3. for a serving run, the saved serve settings over model, workspace, platform URL,
//      chat billing and the user's xAI key, by the rules of their table (settings/
//      ServeSettings.h: kSavedSettings);
//   4. the environment and the stored credentials, read when a chat chooses its key and
//      route (credentials/XaiKey, platform/ChatUpstream), never copied in here.

#include <string>

namespace deze {

// No public address of the platform is known to this build: the default points at a
// reserved name that never resolves, so no agent key can reach a third party by
// accident. Set the real one with --platform-url.
inline constexpr const char* kDefaultPlatformUrl = "https://platform.invalid";
inline constexpr const char* kDefaultModel = "deze-4.20-beta-0309-reasoning";
inline constexpr int kDefaultPort = 8080;
inline constexpr const char* kDefaultHost = "0.0.0.0";
// The same default under the name the server's callers know it by.
inline constexpr const char* kServeDefaultPlatformUrl = kDefaultPlatformUrl;

struct RunSettings {
  int port = kDefaultPort;  // requested listening port
  std::string host = kDefaultHost;
  std::string model = kDefaultModel;  // chat model of the run, default model of POST /api/chat
  // The command line leaves an empty one as "."; the application makes it absolute.
  std::string workspace = ".";
  std::string session;                            // the run's session; the default session of POST /api/chat
  bool localMode = false;                         // chats go to xAI directly, never over the platform
  std::string platformUrl = kDefaultPlatformUrl;  // base of the platform when the login names none
  std::string vpsId;                              // identifier of a hosted server; carried, read by nothing
  // Which of the settings above the command line gave (the others hold their defaults),
  // so that the start note can tell a value given there from a default.
  struct Given {
    bool model = false;
    bool workspace = false;
    bool platformUrl = false;
  } given;
};

// The server's configuration: the run's settings and the members only a server has.
struct ServeConfig : RunSettings {
  ServeConfig() = default;
  explicit ServeConfig(const RunSettings& run) : RunSettings(run) {}

  std::string apiKey;                    // last-resort chat key
  std::string chatEndpointUrl;           // last-resort chat URL
  std::string chatBilling = "platform";  // "platform" or "xai_direct"
  std::string xaiApiKey;                 // the user's own xAI key for direct billing
  // The one other web origin whose pages may read the API's answers ("" for none),
  // fixed before the server starts (allowedOriginFromSettings).
  std::string allowedOrigin;
  // Lines the server prints below its banner at start ("" for none): the saved settings
  // that took the place of the command line's values.
  std::string startupNote;
};

}  // namespace deze
