/*
 * Gathers the web route installers into one list in a fixed order.
 */
#include "web/WebRoutes.h"

namespace deze {

std::vector<RouteInstaller> webRouteInstallers() {
  return {addFileRoutes, addMediaRoutes, addToolRoutes, addStatusRoutes, addSettingsRoutes, addPageRoutes};
}

}  // namespace deze
