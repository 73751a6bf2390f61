#pragma once
// A server's shared state and context, and the platform link's state, without a
// listening server, for driving the platform thread's cycles and the relay runner
// directly, with a home folder of its own (the stored login), a workspace and the
// fake platform.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "credentials/AuthManager.h"
#include "http/HttpServer.h"
#include "http/ServerContext.h"
#include "platform/LastAnswerWindow.h"
#include "platform/PlatformState.h"
#include "support/Eventually.h"
#include "support/FakePlatformServer.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze::test {

inline constexpr const char* kThisNodeId = "node_0123456789ab";
inline constexpr const char* kAgentKey = "agent-key-1";


class PlatformContextTest : public ::testing::Test {
 protected:
  PlatformContextTest() {
    config.workspace = workspace.path();
    config.platformUrl = platform.baseUrl();
    config.model = "model-a";
  }

  void storeLogin(const nlohmann::json& login) const { home.write(".reveruroz/auth.json", login.dump(2)); }
  AuthTokens link(const std::string& nodeId = kThisNodeId) const {
    storeLogin({{"agent_key", kAgentKey}, {"node_id", nodeId}, {"platform_url", platform.baseUrl()}});
    AuthTokens login;
    login.agentKey = kAgentKey;
    login.nodeId = nodeId;
    login.platformUrl = platform.baseUrl();
    return login;
  }
  // The bodies posted to `path`, in order.
  std::vector<nlohmann::json> bodiesTo(const std::string& path) const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : platform.requestsTo(path)) bodies.push_back(request.json());
    return bodies;
  }

  TempDir home;
  TempDir workspace;
  IsolatedHome env{home.path()};
  FakePlatformServer platform;
  ServeConfig config;
  std::atomic<int> port{4321};
  ServerContext context{config, port};
  PlatformState platformState;
  // The last answers of relayed tasks once the context is shutting down.
  LastAnswerWindow lastAnswers{context};
};

}  // namespace deze::test
