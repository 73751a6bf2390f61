#include "web/WebRoutes.h"

namespace deze {

void addToolRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
