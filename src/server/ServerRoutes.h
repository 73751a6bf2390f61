#pragma once
// The route files of the server itself; each adds its handlers to the route table.
// The workspace and page routes live in src/web (web/WebRoutes.h).

#include "server/ServerContext.h"

namespace deze {

// POST /api/chat and /api/chat/stop.
void addChatRoutes(RouteTable& routes, ServerContext& context);
// GET /api/tokens/usage and /api/usage/history.
void addUsageRoutes(RouteTable& routes, ServerContext& context);
// POST /api/auth/connect, /api/auth/disconnect, GET /api/tokens/balance.
void addAccountRoutes(RouteTable& routes, ServerContext& context);
// The node and server routes of the platform link.
void addNodeRoutes(RouteTable& routes, ServerContext& context);

}  // namespace deze
