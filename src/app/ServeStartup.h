#pragma once
// What a serving run loads before it builds its server; whoever builds the server
// (the application runner, the test and benchmark harnesses) calls it and hands the
// result in.

#include <string>
#include <vector>

#include "app/Config.h"
#include "http/AllowedOrigin.h"
#include "settings/ServeSettings.h"

namespace deze {

// A serving run's configuration from the run's: the settings they share, and as the
// last-resort chat route the key and URL the run's own route gives now (Config's
// effectiveApiKey and chatEndpointUrl). Billing and the user's xAI key keep their
// defaults until the saved settings are applied (loadServeStartup).
ServeConfig serveConfigFor(const Config& run);

// `config` with the serve settings saved from the web interface applied over it (they
// override the command line) and their allowed origin; the built-in tools and then the
// user's custom tools are registered (custom tools only from a trusted state folder:
// their scripts run when the model calls them). A saved value that took the place of a
// different one, and a saved one that could not be used (a workspace that is no
// folder), are logged and named in the result's startupNote.
ServeConfig loadServeStartup(ServeConfig config);

// The saved settings that took the place of the values before them, comparing the
// configuration before and after they were applied: one text per setting that changed,
// in table order (settings/ServeSettings.h), saying whether the value it replaced
// was given on the command line or a default ("model \"saved\" (in place of the
// command line's \"given\")", "... (in place of the default \"x\")"). The xAI key and
// billing have no command-line value and are not named.
std::vector<std::string> savedSettingsInUse(const ServeConfig& commandLine, const ServeConfig& applied);

// The saved settings refused by their rules, each with why and the value used instead
// ("workspace \"/gone\" (invalid path: ...; the command line's \"/ws\" is used)").
std::vector<std::string> savedSettingsRefused(const ServeConfig& commandLine,
                                              const std::vector<RefusedSetting>& refused);

}  // namespace deze
