#include "ServerHarness.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FuzzSupport.h"
#include "http/Reply.h"
#include "routes/ServeStartup.h"

namespace deze::fuzz {

void addBodyReadingRoutes(RouteTable& routes, ServerContext&, PlatformState&) {
  routes[RouteId::ChatStop] = [](const httplib::Request& req, httplib::Response& res) {
    replyJson(res, 200, {{"bytes", req.body.size()}});
  };
  routes.bodyStreams[RouteId::Upload] = [](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    std::size_t bytes = 0;
    const auto count = [&bytes](const char*, std::size_t size) {
      bytes += size;
      return true;
    };
    const bool read = req.is_multipart_form_data()
                          ? reader([](const httplib::MultipartFormData&) { return true; }, count)
                          : reader(count);
    if (!read) return replyError(res, 400, "body cut short");
    replyJson(res, 200, {{"bytes", bytes}});
  };
}

int startServer(const ServerPlaces& places, const std::vector<RouteFileInstaller>& routes) {
  std::filesystem::create_directories(places.home);
  std::filesystem::create_directories(places.workspace);
  confineEnvironment(places.home);
  ServeConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.workspace = places.workspace;
  config.localMode = true;
  config.platformUrl = "http://127.0.0.1:9";
  config.chatEndpointUrl = "http://127.0.0.1:9/v1/chat/completions";
  // Deliberately leaked: worker threads may still run when the process exits.
  auto* platform = new PlatformState;
  auto* server = new HttpServer(loadServeStartup(config), routesOf(*platform, routes));
  std::thread([server] { server->start(); }).detach();
  check(server->waitUntilListening(std::chrono::seconds(10)), "the server did not start listening");
  return server->port();
}

}  // namespace deze::fuzz
