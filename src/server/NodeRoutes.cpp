#include "server/ServerRoutes.h"

namespace deze {

void addNodeRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
