#pragma once
// The workspace, media, tool, status, settings and page routes of the web interface.

#include <vector>

#include "server/ServerContext.h"

namespace deze {

// GET /api/files/tree, /api/files/list, /api/files/read, POST /api/files/write.
void addFileRoutes(RouteTable& routes, ServerContext& context);
// POST /api/upload, GET /uploads/(.+), GET /api/assets.
void addMediaRoutes(RouteTable& routes, ServerContext& context);
// GET /api/tools, POST /api/tools/generate, /api/tools/mock, /api/tools/test, DELETE /api/tools/(name).
void addToolRoutes(RouteTable& routes, ServerContext& context);
// Status, models, account, sessions and log routes.
void addStatusRoutes(RouteTable& routes, ServerContext& context);
// POST /api/settings and /api/settings/workspace.
void addSettingsRoutes(RouteTable& routes, ServerContext& context);
// GET / and GET /.+ from the embedded page.
void addPageRoutes(RouteTable& routes, ServerContext& context);

// Every installer above, for the server of a serving run.
std::vector<RouteInstaller> webRouteInstallers();

}  // namespace deze
