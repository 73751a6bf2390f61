#include "server/ServerRoutes.h"

namespace deze {

void addUsageRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
