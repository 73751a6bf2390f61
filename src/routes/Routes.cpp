#include "routes/Routes.h"

namespace deze {

std::vector<RouteInstaller> serverRouteInstallers() {
  return {addChatRoutes, addUsageRoutes, addAccountRoutes, addNodeRoutes};
}

std::vector<RouteInstaller> serverRoutesWith(const std::vector<RouteInstaller>& extra) {
  std::vector<RouteInstaller> installers = serverRouteInstallers();
  installers.insert(installers.end(), extra.begin(), extra.end());
  return installers;
}

std::vector<RouteInstaller> allRouteInstallers() {
  return serverRoutesWith({addFileRoutes, addMediaRoutes, addToolRoutes, addSessionRoutes, addStatusRoutes,
                           addSettingsRoutes, addPageRoutes});
}

}  // namespace deze
