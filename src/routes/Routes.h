#pragma once
// The route files, one per URL family; each adds its handlers to the route table under
// the names of routes/RouteTable.h. They are handed the server's context, the platform
// link's state, which the server's builder owns beside the server, and the chats' state,
// which the server's context holds.

#include <functional>
#include <vector>

#include "chat/ChatState.h"
#include "http/Route.h"
#include "http/ServerContext.h"
#include "platform/PlatformState.h"
#include "routes/RouteTable.h"

namespace deze {

// Adds the handlers of one route file to the table.
using RouteFileInstaller = std::function<void(RouteTable&, ServerContext&, PlatformState&, ChatState&)>;

// POST /api/chat and /api/chat/stop.
void addChatRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// GET /api/tokens/usage and /api/usage/history.
void addUsageRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// GET /api/auth/me, POST /api/auth/connect, /api/auth/disconnect, GET /api/tokens/balance.
void addAccountRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// The node and server routes of the platform link.
void addNodeRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// GET /api/files/tree, /api/files/list, /api/files/read, POST /api/files/write.
void addFileRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// POST /api/upload, GET /uploads/(.+), GET /api/assets.
void addMediaRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// GET /api/tools, POST /api/tools/generate, /api/tools/mock, /api/tools/test, DELETE /api/tools/(name).
void addToolRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// GET /api/sessions, GET and DELETE /api/sessions/(name).
void addSessionRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// GET /api/status, /api/models, /api/logs, POST /api/logs/clear.
void addStatusRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// POST /api/settings and /api/settings/workspace.
void addSettingsRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);
// GET / and GET /.+ from the embedded page.
void addPageRoutes(RouteTable&, ServerContext&, PlatformState&, ChatState&);

// The routes of `files`, each handed `platform`, which must outlive the server, and one
// chats' state made for the server, in the order of the route table.
RouteBuilder routesOf(PlatformState& platform, std::vector<RouteFileInstaller> files);
// The routes of chats, their token usage, the account and the platform link's nodes,
// then `extra`: what a server needs before any workspace, media or page route.
RouteBuilder chatAndLinkRoutes(PlatformState& platform, const std::vector<RouteFileInstaller>& extra = {});
// Every route of a serving run.
RouteBuilder allRoutes(PlatformState& platform);

}  // namespace deze
