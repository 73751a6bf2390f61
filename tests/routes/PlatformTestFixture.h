#pragma once
// A server linked (or not) to a fake platform, for the tests of the account and node
// routes: a home folder of its own (the stored login lives there), a workspace, the
// fake platform, and the server with its context at hand. Requests go to the routes
// without a socket (support/RouteDispatch.h): none of these tests is about the wire.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "http/HttpServer.h"
#include "http/ServerContext.h"
#include "support/FakePlatformServer.h"
#include "support/IsolatedHome.h"
#include "support/RouteDispatch.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace deze::test {

inline constexpr const char* kLinkedNodeId = "node_0123456789ab";

// A route's answer, read as a client's result is (res->status, res->body).
struct RouteAnswer {
  int status = 0;
  std::string body;
  HttpHeaders headers;
  std::string get_header_value(const std::string& name) const { return headers.value(name); }
};

class PlatformTest : public ::testing::Test {
 protected:
  ServeConfig baseConfig(const std::string& platformUrl) const {
    ServeConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.workspace = workspace.path();
    config.platformUrl = platformUrl;
    return config;
  }

  // Starts the server on `config` (the fake platform's URL by default); the test's
  // `context` then points at the running server's context.
  // `extra` routes are installed after the platform's.
  RunningServer& start(std::optional<ServeConfig> config = std::nullopt,
                       const RunningServer::Prepare& prepare = {},
                       std::vector<RouteFileInstaller> extra = {}) {
    ServeConfig chosen = config ? *config : baseConfig(platform.baseUrl());
    auto capture = [this](RouteTable&, ServerContext& serverContext, PlatformState&, ChatState&) {
      context = &serverContext;
    };
    server = std::make_unique<RunningServer>(
        chosen,
        [&prepare](HttpServer& s, PlatformState& platform) {
          platform.link().assetPollAttempts = 5;
          platform.link().assetPollInterval = std::chrono::milliseconds(1);
          // The routes alone: no platform thread talking to the fake meanwhile.
          platform.link().runCycles = false;
          if (prepare) prepare(s, platform);
        },
        [&] {
          extra.insert(extra.begin(), capture);
          return extra;
        }(),
        RunningServer::Serving::RoutesOnly);
    EXPECT_TRUE(server->ready);
    return *server;
  }

  std::optional<RouteAnswer> get(const std::string& path) { return send(localRequest("GET", path)); }
  std::optional<RouteAnswer> post(const std::string& path, const std::string& body) {
    return send(localRequest("POST", path, body));
  }
  // The port of the server listening, for a test about a chat's event stream.
  int wirePort() {
    EXPECT_TRUE(server->listen()) << "the server did not start listening";
    return server->server.port();
  }
  std::optional<RouteAnswer> send(IncomingRequest request) {
    const HttpReply reply = dispatch(server->server, std::move(request));
    return RouteAnswer{reply.status, bodyOf(reply), reply.headers};
  }

  // Stores a login in the test's home folder.
  void storeLogin(const nlohmann::json& login) const { home.write(".reveruroz/auth.json", login.dump(2)); }
  void link(const std::string& agentKey = "agent-key-1", const std::string& nodeId = kLinkedNodeId) const {
    storeLogin({{"agent_key", agentKey},
                {"node_id", nodeId},
                {"platform_url", platform.baseUrl()},
                {"access_token", "access-tok"}});
  }
  std::string storedLoginText() const { return home.read(".reveruroz/auth.json"); }
  nlohmann::json storedLogin() const { return nlohmann::json::parse(storedLoginText(), nullptr, false); }

  TempDir home;
  TempDir workspace;
  IsolatedHome env{home.path()};
  FakePlatformServer platform;
  std::unique_ptr<RunningServer> server;
  ServerContext* context = nullptr;
};

}  // namespace deze::test
