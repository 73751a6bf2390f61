#include "ServerHarness.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FuzzSupport.h"
#include "routes/ServeStartup.h"

namespace deze::fuzz {

int startServer(const ServerPlaces& places, std::vector<RouteInstaller> routes) {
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
  auto* server = new HttpServer(loadServeStartup(config), std::move(routes));
  std::thread([server] { server->start(); }).detach();
  check(server->waitUntilListening(std::chrono::seconds(10)), "the server did not start listening");
  return server->port();
}

}  // namespace deze::fuzz
