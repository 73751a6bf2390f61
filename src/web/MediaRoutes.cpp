#include "web/WebRoutes.h"

namespace deze {

void addMediaRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
