#pragma once
// The configuration of one program run, filled from the command line.

#include <string>

#include "core/Records.h"

namespace deze {

// No public address of the platform is known to this build: the default points at a
// reserved name that never resolves, so no agent key can reach a third party by
// accident. Set the real one with --platform-url.
inline constexpr const char* kDefaultPlatformUrl = "https://platform.invalid";
inline constexpr const char* kDefaultModel = "deze-4.20-beta-0309-reasoning";

struct Config {
  std::string model = kDefaultModel;
  Mode mode = Mode::Question;
  std::string session;
  std::string workspace;
  std::string task;
  bool nonInteractive = false;
  bool fullToolOutput = true;
  std::string format = "text";
  bool serve = false;
  int port = 8080;
  std::string host = "0.0.0.0";
  bool localMode = false;
  bool shareKey = false;
  std::string platformUrl = kDefaultPlatformUrl;
  std::string vpsId;
  // Whether --mode was given on the command line (a resumed session keeps its own mode,
  // and is told so only when a mode was asked for).
  bool modeGiven = false;

  // XAI_API_KEY when set and non-empty, else the stored key (may be empty).
  std::string xaiApiKey() const;
  // 1 <= port <= 65535.
  bool validateServe() const;
  // Makes `workspace` canonical when it exists, else absolute; never fails.
  void resolveWorkspace();
  // The key a chat request of this run sends: the xAI key in local mode or when not
  // linked to the platform, else the stored agent key.
  std::string effectiveApiKey() const;
  // The chat-completions URL matching effectiveApiKey().
  std::string chatEndpointUrl() const;
  // Whether effectiveApiKey() finds a key.
  bool validate() const;
};

}  // namespace deze
