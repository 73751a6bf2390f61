#include "server/ServerRoutes.h"

namespace deze {

void addChatRoutes(RouteTable& /*routes*/, ServerContext& /*context*/) {}

}  // namespace deze
