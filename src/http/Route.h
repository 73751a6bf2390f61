#pragma once
// What the server is handed of its routes: a list in matching order, built once the
// server's context exists. A request is answered by the first route of its method whose
// pattern matches the whole path. The server knows no route by name; the application's
// URLs and their order live with the route files (routes/RouteTable.h).

#include <functional>
#include <string>
#include <vector>

#include "http/HttplibFwd.h"

namespace deze {

class ServerContext;

enum class RouteMethod { Get, Post, Delete };

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
// A handler that reads the request body itself, as it arrives (an upload written to its
// file on the way instead of held in memory).
using BodyStreamHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

struct Route {
  RouteMethod method = RouteMethod::Get;
  std::string pattern;
  // Exactly one of the two is set: `handler` is handed the body read whole and bounded
  // by the server; `bodyStream` reads it itself.
  RouteHandler handler;
  BodyStreamHandler bodyStream;
  // Byte ranges are answered only by routes that serve a file; every other answer
  // ignores a Range header and goes out whole.
  bool servesByteRanges = false;
};

// In matching order.
using RouteList = std::vector<Route>;
// Called once, before listening starts, with the context routes capture.
using RouteBuilder = std::function<RouteList(ServerContext&)>;

}  // namespace deze
