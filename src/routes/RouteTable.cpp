#include "routes/RouteTable.h"

#include <utility>

#include "routes/RequestBody.h"

namespace deze {

RouteList inMatchingOrder(RouteTable table) {
  RouteList ordered;
  for (const RouteEntry& entry : kRouteTable) {
    Route route;
    route.method = entry.method;
    route.pattern = entry.pattern;
    route.servesByteRanges = servesByteRanges(entry.id);
    if (auto found = table.find(entry.id); found != table.end()) {
      route.handler = std::move(found->second);
    } else if (auto streamed = table.bodyStreams.find(entry.id); streamed != table.bodyStreams.end()) {
      route.handler = std::move(streamed->second);
      route.body = BodyUse::ReadByHandler;
    } else {
      continue;
    }
    // Every POST route takes JSON or no body, but the upload, which takes its files as
    // a multipart form.
    if (entry.method == RouteMethod::Post && entry.id != RouteId::Upload) {
      route.handler = [handler = std::move(route.handler)](const IncomingRequest& req, HttpReply& res) {
        if (!refusedAsForm(req, res)) handler(req, res);
      };
    }
    ordered.push_back(std::move(route));
  }
  return ordered;
}

}  // namespace deze
