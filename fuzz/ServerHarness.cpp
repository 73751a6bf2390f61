/*
 * Builds the one server of a fuzzing process. routeServer makes the home and workspace folders,
 * confines the environment and builds a server from a fixed loopback configuration without
 * starting it. startServer runs that server on a detached thread and waits until it listens.
 * addBodyReadingRoutes fills route slots with small handlers that only read and count a body.
 */
#include "ServerHarness.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FuzzSupport.h"
#include "app/ServeStartup.h"
#include "http/JsonReply.h"
#include "http/MultipartReader.h"

namespace deze::fuzz {

void addBodyReadingRoutes(RouteTable& routes, ServerContext&, PlatformState&, ChatState&) {
  // A JSON body read whole.
  routes[RouteId::ChatStop] = [](const IncomingRequest& req, HttpReply& res) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return replyError(res, 400, "invalid JSON");
    replyJson(res, 200, {{"bytes", req.body.size()}});
  };
  // A body read as it arrives, as a multipart form when it is one.
  routes.bodyStreams[RouteId::Upload] = [](const IncomingRequest& req, HttpReply& res) {
    std::size_t bytes = 0;
    // Always returning true means counting never stops the read early.
    const auto count = [&bytes](std::string_view piece) {
      bytes += piece.size();
      return true;
    };
    // Stays Failed unless one of the reads below replaces it.
    BodyRead read = BodyRead::Failed;
    if (const auto boundary = MultipartReader::boundaryOf(req.headerValue("Content-Type"))) {
      MultipartReader form(*boundary, [](const FormPartHead&) { return true; }, count);
      // UINT64_MAX sets no size limit of this handler's own.
      read = req.readBody(UINT64_MAX, [&form](std::string_view piece) { return form.feed(piece); });
    } else {
      read = req.readBody(UINT64_MAX, count);
    }
    // Any outcome but Complete, such as a body cut short, gets 400.
    if (read != BodyRead::Complete) return replyError(res, 400, "body cut short");
    replyJson(res, 200, {{"bytes", bytes}});
  };
  // A file of 100 bytes, answered in byte ranges.
  routes[RouteId::UploadedFile] = [](const IncomingRequest&, HttpReply& res) {
    res.setContent(std::string(100, 'r'), "application/octet-stream");
  };
}

HttpServer& routeServer(const ServerPlaces& places, const std::vector<RouteFileInstaller>& routes) {
  std::filesystem::create_directories(places.home);
  std::filesystem::create_directories(places.workspace);
  confineEnvironment(places.home);
  ServeConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system choose; startServer reads the chosen one back through port().
  config.port = 0;
  config.workspace = places.workspace;
  config.localMode = true;
  // The same closed local port that confineEnvironment sets for the xAI base.
  config.platformUrl = "http://127.0.0.1:9";
  config.chatEndpointUrl = "http://127.0.0.1:9/v1/chat/completions";
  // Deliberately leaked: worker threads may still run when the process exits.
  auto* platform = new PlatformState;
  // The server is never freed either, so the returned reference and platform stay valid until the
  // process ends.
  return *new HttpServer(loadServeStartup(config), routesOf(*platform, routes));
}

int startServer(const ServerPlaces& places, const std::vector<RouteFileInstaller>& routes) {
  HttpServer* server = &routeServer(places, routes);
  std::thread([server] { server->start(); }).detach();
  // The run aborts if the server does not listen within ten seconds.
  check(server->waitUntilListening(std::chrono::seconds(10)), "the server did not start listening");
  return server->port();
}

}  // namespace deze::fuzz
