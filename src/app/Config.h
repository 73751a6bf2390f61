#pragma once
// The configuration of one program run, filled from the command line: the settings it
// shares with the server (settings/RunSettings.h, where the defaults are) and those of a
// headless run.

#include <string>

#include "records/Records.h"
#include "settings/RunSettings.h"

namespace deze {

struct Config : RunSettings {
  Mode mode = Mode::Question;
  std::string task;
  bool nonInteractive = false;
  bool fullToolOutput = true;
  std::string format = "text";
  bool serve = false;
  bool shareKey = false;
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
