#include "routes/Routes.h"

#include <utility>

namespace deze {

namespace {

std::vector<RouteFileInstaller> serverRouteFiles() {
  return {addChatRoutes, addUsageRoutes, addAccountRoutes, addNodeRoutes};
}

}  // namespace

RouteBuilder routesOf(PlatformState& platform, std::vector<RouteFileInstaller> files) {
  // Files add their handlers by name in any order; the table fixes the matching order.
  return [files = std::move(files), &platform](ServerContext& context) {
    RouteTable table;
    for (const RouteFileInstaller& file : files) file(table, context, platform);
    return inMatchingOrder(std::move(table));
  };
}

RouteBuilder serverRoutes(PlatformState& platform) { return routesOf(platform, serverRouteFiles()); }

RouteBuilder serverRoutesWith(PlatformState& platform, const std::vector<RouteFileInstaller>& extra) {
  std::vector<RouteFileInstaller> files = serverRouteFiles();
  files.insert(files.end(), extra.begin(), extra.end());
  return routesOf(platform, std::move(files));
}

RouteBuilder allRoutes(PlatformState& platform) {
  return serverRoutesWith(platform, {addFileRoutes, addMediaRoutes, addToolRoutes, addSessionRoutes,
                                     addStatusRoutes, addSettingsRoutes, addPageRoutes});
}

}  // namespace deze
