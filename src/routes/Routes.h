#pragma once
// The route files, one per URL family; each adds its handlers to the route table under
// the names of routes/RouteTable.h. They are handed the server's context and the
// platform link's state, which the server's builder owns beside the server.

#include <functional>
#include <vector>

#include "http/Route.h"
#include "http/ServerContext.h"
#include "routes/RouteTable.h"
#include "platform/PlatformState.h"

namespace deze {

// Adds the handlers of one route file to the table.
using RouteFileInstaller = std::function<void(RouteTable&, ServerContext&, PlatformState&)>;

// POST /api/chat and /api/chat/stop.
void addChatRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// GET /api/tokens/usage and /api/usage/history.
void addUsageRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// GET /api/auth/me, POST /api/auth/connect, /api/auth/disconnect, GET /api/tokens/balance.
void addAccountRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// The node and server routes of the platform link.
void addNodeRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// GET /api/files/tree, /api/files/list, /api/files/read, POST /api/files/write.
void addFileRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// POST /api/upload, GET /uploads/(.+), GET /api/assets.
void addMediaRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// GET /api/tools, POST /api/tools/generate, /api/tools/mock, /api/tools/test, DELETE /api/tools/(name).
void addToolRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// GET /api/sessions, GET and DELETE /api/sessions/(name).
void addSessionRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// GET /api/status, /api/models, /api/logs, POST /api/logs/clear.
void addStatusRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// POST /api/settings and /api/settings/workspace.
void addSettingsRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);
// GET / and GET /.+ from the embedded page.
void addPageRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform);

// The routes of `files`, each handed `platform`, which must outlive the server, in the
// order of the route table.
RouteBuilder routesOf(PlatformState& platform, std::vector<RouteFileInstaller> files);
// The routes that chats, accounting and the platform link need (chat, usage, account, nodes).
RouteBuilder serverRoutes(PlatformState& platform);
// Those, then `extra`.
RouteBuilder serverRoutesWith(PlatformState& platform, const std::vector<RouteFileInstaller>& extra);
// Every route of a serving run.
RouteBuilder allRoutes(PlatformState& platform);

}  // namespace deze
