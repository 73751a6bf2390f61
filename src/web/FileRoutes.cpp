#include "web/WebRoutes.h"

namespace deze {

void addFileRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
