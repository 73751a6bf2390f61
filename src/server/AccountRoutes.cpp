#include "server/ServerRoutes.h"

namespace deze {

void addAccountRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
