#include "web/WebRoutes.h"

namespace deze {

void addPageRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
