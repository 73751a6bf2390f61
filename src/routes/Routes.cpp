#include "routes/Routes.h"

namespace deze {

std::vector<RouteInstaller> routeInstallers(PlatformState& platform,
                                            const std::vector<RouteFileInstaller>& files) {
  std::vector<RouteInstaller> installers;
  installers.reserve(files.size());
  for (const RouteFileInstaller& file : files)
    installers.push_back(
        [file, &platform](RouteTable& routes, ServerContext& context) { file(routes, context, platform); });
  return installers;
}

std::vector<RouteInstaller> serverRouteInstallers(PlatformState& platform) {
  return routeInstallers(platform, {addChatRoutes, addUsageRoutes, addAccountRoutes, addNodeRoutes});
}

std::vector<RouteInstaller> serverRoutesWith(PlatformState& platform,
                                             const std::vector<RouteFileInstaller>& extra) {
  std::vector<RouteInstaller> installers = serverRouteInstallers(platform);
  const std::vector<RouteInstaller> more = routeInstallers(platform, extra);
  installers.insert(installers.end(), more.begin(), more.end());
  return installers;
}

std::vector<RouteInstaller> allRouteInstallers(PlatformState& platform) {
  return serverRoutesWith(platform, {addFileRoutes, addMediaRoutes, addToolRoutes, addSessionRoutes,
                                     addStatusRoutes, addSettingsRoutes, addPageRoutes});
}

}  // namespace deze
