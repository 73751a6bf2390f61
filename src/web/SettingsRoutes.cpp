#include "web/WebRoutes.h"

namespace deze {

void addSettingsRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
