#pragma once
// What a serving run loads before it builds its server; whoever builds the server
// (the application runner, the test and benchmark harnesses) calls it and hands the
// result in.

#include <string>
#include <vector>

#include "app/Config.h"
#include "http/ServeConfig.h"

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
// different one from the command line is logged and named in the result's startupNote.
ServeConfig loadServeStartup(ServeConfig config);

// The saved settings that took the place of the command line's values, comparing the
// configuration before and after they were applied: one text per setting that changed
// ("model \"saved\" (command line: \"given\")"), in the order model, workspace,
// platform URL. The xAI key and billing have no command-line value and are not named.
std::vector<std::string> savedSettingsInUse(const ServeConfig& commandLine, const ServeConfig& applied);

}  // namespace deze
