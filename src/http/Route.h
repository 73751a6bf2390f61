#pragma once
// What the server is handed of its routes: a list in matching order, built once the
// server's context exists. A request is answered by the first route of its method whose
// pattern matches the whole path. The server knows no route by name; the application's
// URLs and their order live with the route files (routes/RouteTable.h).

#include <functional>
#include <string>
#include <vector>

#include "http/HttpReply.h"
#include "http/IncomingRequest.h"

namespace deze {

class ServerContext;

enum class RouteMethod { Get, Post, Delete };

using RouteHandler = std::function<void(const IncomingRequest&, HttpReply&)>;

// How a route takes the request body.
enum class BodyUse {
  ReadWhole,     // the server reads it, bounded, into IncomingRequest::body before the handler
  ReadByHandler  // the handler reads it as it arrives (IncomingRequest::readBody)
};

struct Route {
  RouteMethod method = RouteMethod::Get;
  std::string pattern;
  RouteHandler handler;
  BodyUse body = BodyUse::ReadWhole;
  // Byte ranges are answered only by routes that serve a file; every other answer
  // ignores a Range header and goes out whole.
  bool servesByteRanges = false;
};

// In matching order.
using RouteList = std::vector<Route>;
// Called once, before listening starts, with the context routes capture.
using RouteBuilder = std::function<RouteList(ServerContext&)>;

}  // namespace deze
