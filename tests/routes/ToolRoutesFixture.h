#pragma once
// The server with the tool routes (answered without a socket), a home folder of its own
// and the fake xAI chat service, for the tool route tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "executor/ShellTools.h"
#include "routes/ToolRoutes.h"
#include "support/EnvGuard.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/IsolatedHome.h"
#include "support/RouteDispatch.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze::test {

// A namespace of its own: StatusTestServer.h's Answer, in the same test binary, is
// another type: under one name the binary would keep one of the two (at -O0 the
// tool tests crashed in the other's destructor).
namespace tool_routes {
struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};
}  // namespace tool_routes
using tool_routes::Answer;

class ToolRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XAI_BASE_URL", xai.baseUrl()).unset("DODARIRAD_EVUVOV");
    forgetCustomTools();
  }
  void TearDown() override { forgetCustomTools(); }

  void useHome(const std::string& home) {
    std::filesystem::create_directories(home);
    env.set("HOME", home);
  }

  static void forgetCustomTools() {
    for (const auto& tool : ToolRegistry::getAllTools()) {
      const std::string name = tool["function"]["name"];
      if (ToolRegistry::isCustomTool(name)) ToolRegistry::removeCustomTool(name);
    }
  }

  // Local mode: chats go to the fake xAI service with `key`.
  static ServeConfig config(const std::string& key = "test-key") {
    ServeConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.localMode = true;
    config.xaiApiKey = key;
    config.apiKey.clear();
    return config;
  }

  void start(ToolRouteOptions options = {}, const std::string& key = "test-key") {
    server.reset();
    // Only the routes: no test here is about the wire.
    server = std::make_unique<RunningServer>(config(key), RunningServer::Prepare{},
                                             std::vector<RouteFileInstaller>{toolRoutes(std::move(options))},
                                             RunningServer::Serving::RoutesOnly);
    ASSERT_TRUE(server->ready);
  }

  // Requests go to the routes directly (tests/support/RouteDispatch.h).
  Answer postRaw(const std::string& path, const std::string& body) const {
    return send(localRequest("POST", path, body));
  }
  Answer post(const std::string& path, const nlohmann::json& body) const {
    return postRaw(path, body.dump());
  }
  Answer get(const std::string& path) const { return send(localRequest("GET", path)); }
  Answer del(const std::string& path) const { return send(localRequest("DELETE", path)); }
  Answer send(IncomingRequest request) const {
    const HttpReply reply = dispatch(server->server, std::move(request));
    return Answer{reply.status, bodyOf(reply)};
  }

  // The file names in the tool folder.
  static std::set<std::string> toolFolderEntries() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(customToolsDirectory(), ec))
      names.insert(entry.path().filename().string());
    return names;
  }

  static std::string toolFile(const std::string& file) { return customToolsDirectory() + "/" + file; }

  static void writeToolFile(const std::string& file, const std::string& content) {
    std::filesystem::create_directories(customToolsDirectory());
    std::FILE* out = std::fopen(toolFile(file).c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
  }

  TempDir tmp;
  IsolatedHome env{tmp.path()};
  FakeXaiServer xai;
  std::unique_ptr<RunningServer> server;
};

}  // namespace deze::test
