#pragma once
// The custom-tool authoring routes with settings of their own, for callers that need
// another test time limit or a Python command cache of their own (addToolRoutes of
// routes/Routes.h uses the defaults).

#include <memory>

#include "routes/Routes.h"
#include "routes/ToolAuthoring.h"

namespace deze {

inline constexpr int kToolTestTimeoutSeconds = 60;

struct ToolRouteOptions {
  int testTimeoutSeconds = kToolTestTimeoutSeconds;
  // Shared by every worker of the routes; null means the process-wide cache.
  std::shared_ptr<PythonCommandCache> python;
};

// An installer of GET /api/tools, POST /api/tools/generate, /api/tools/mock,
// /api/tools/test and DELETE /api/tools/(name) with these options.
RouteFileInstaller toolRoutes(ToolRouteOptions options);

}  // namespace deze
