#pragma once
// What the server's tests reach inside the server: routes added by hand, and its state
// (limits, time-outs) changed before it listens. One definition for the whole suite.

#include <string>
#include <utility>

#include "http/HttpServer.h"

namespace deze {

struct HttpServerTestAccess {
  static void addRoute(HttpServer& server, RouteMethod method, const std::string& pattern,
                       HttpServer::RouteHandler handler, BodyUse body = BodyUse::ReadWhole,
                       bool servesByteRanges = false) {
    server.registerRoute({method, pattern, std::move(handler), body, servesByteRanges});
  }
  static ServerState& state(HttpServer& server) { return *server.state; }
};

}  // namespace deze
