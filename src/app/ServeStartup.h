#pragma once
// What a serving run loads before it builds its server; whoever builds the server
// (the application runner, the test and benchmark harnesses) calls it and hands the
// result in.

#include "http/ServeConfig.h"

namespace deze {

// `config` with the serve settings saved from the web interface applied over it (they
// override the command line) and their allowed origin; the built-in tools and then the
// user's custom tools are registered (custom tools only from a trusted state folder:
// their scripts run when the model calls them).
ServeConfig loadServeStartup(ServeConfig config);

}  // namespace deze
