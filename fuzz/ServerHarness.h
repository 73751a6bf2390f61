#pragma once
// One server per fuzzing process, on 127.0.0.1 (or not listening at all) with a home and
// a workspace inside the scratch folder, its chat and platform addresses pointing at a
// closed local port. It is made once and never stopped: the process ends with it.

#include <functional>
#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "routes/Routes.h"

namespace deze::fuzz {

struct ServerPlaces {
  std::string home;
  std::string workspace;
};

// Routes that read a request body and answer {"bytes": N}: POST /api/chat/stop through
// the server's bounded body reader (a JSON body), POST /api/upload read by its handler
// as it arrives (multipart forms part by part); and GET /uploads/<any>, a 100-byte file
// answered in byte ranges. They stand in for the real ones, which need accounts, models
// and files, so that every body framing reaches a body reader and every Range a range
// reader.
void addBodyReadingRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);

// Starts the server with `routes` (the server's own routes are always there) and
// returns its port; aborts when it does not listen within a few seconds.
int startServer(const ServerPlaces& places, const std::vector<RouteFileInstaller>& routes);

// The same server without listening, for targets whose requests go to the routes
// without a socket (tests/support/RouteDispatch.h).
HttpServer& routeServer(const ServerPlaces& places, const std::vector<RouteFileInstaller>& routes);

}  // namespace deze::fuzz
