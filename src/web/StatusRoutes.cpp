#include "web/WebRoutes.h"

namespace deze {

void addStatusRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
