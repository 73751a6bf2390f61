#include "routes/RouteTable.h"

#include <utility>

namespace deze {

RouteList inMatchingOrder(RouteTable table) {
  RouteList ordered;
  for (const RouteSpec& spec : kRouteTable) {
    Route route;
    route.method = spec.method;
    route.pattern = spec.pattern;
    route.servesByteRanges = servesByteRanges(spec.id);
    if (auto found = table.find(spec.id); found != table.end()) {
      route.handler = std::move(found->second);
    } else if (auto streamed = table.bodyStreams.find(spec.id); streamed != table.bodyStreams.end()) {
      route.bodyStream = std::move(streamed->second);
    } else {
      continue;
    }
    ordered.push_back(std::move(route));
  }
  return ordered;
}

}  // namespace deze
