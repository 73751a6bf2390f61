#pragma once
// The route files, one per URL family; each adds its handlers to the route table under
// the names of http/RouteTable.h.

#include <vector>

#include "http/RouteTable.h"
#include "http/ServerContext.h"

namespace deze {

// POST /api/chat and /api/chat/stop.
void addChatRoutes(RouteTable& routes, ServerContext& context);
// GET /api/tokens/usage and /api/usage/history.
void addUsageRoutes(RouteTable& routes, ServerContext& context);
// GET /api/auth/me, POST /api/auth/connect, /api/auth/disconnect, GET /api/tokens/balance.
void addAccountRoutes(RouteTable& routes, ServerContext& context);
// The node and server routes of the platform link.
void addNodeRoutes(RouteTable& routes, ServerContext& context);
// GET /api/files/tree, /api/files/list, /api/files/read, POST /api/files/write.
void addFileRoutes(RouteTable& routes, ServerContext& context);
// POST /api/upload, GET /uploads/(.+), GET /api/assets.
void addMediaRoutes(RouteTable& routes, ServerContext& context);
// GET /api/tools, POST /api/tools/generate, /api/tools/mock, /api/tools/test, DELETE /api/tools/(name).
void addToolRoutes(RouteTable& routes, ServerContext& context);
// GET /api/sessions, GET and DELETE /api/sessions/(name).
void addSessionRoutes(RouteTable& routes, ServerContext& context);
// GET /api/status, /api/models, /api/logs, POST /api/logs/clear.
void addStatusRoutes(RouteTable& routes, ServerContext& context);
// POST /api/settings and /api/settings/workspace.
void addSettingsRoutes(RouteTable& routes, ServerContext& context);
// GET / and GET /.+ from the embedded page.
void addPageRoutes(RouteTable& routes, ServerContext& context);

// The routes that chats, accounting and the platform link need (chat, usage, account, nodes).
std::vector<RouteInstaller> serverRouteInstallers();
// Those, then `extra`.
std::vector<RouteInstaller> serverRoutesWith(const std::vector<RouteInstaller>& extra);
// Every route of a serving run.
std::vector<RouteInstaller> allRouteInstallers();

}  // namespace deze
