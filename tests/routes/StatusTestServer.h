#pragma once
// The server with the web interface's workspace, status, settings and page routes, a home
// folder and a workspace of its own, and small request helpers. Requests go to the routes
// without a socket; a test about the wire (compression, multipart uploads) starts it
// listening with wire().

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "routes/Routes.h"
#include "support/EnvGuard.h"
#include "support/IsolatedHome.h"
#include "support/RouteDispatch.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace deze::test {

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string contentRange;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class WebServerTest : public ::testing::Test {
 protected:
  WebServerTest() {
    std::filesystem::create_directories(workspace());
    env.unset("TMPDIR");
  }

  std::string home() const { return tmp.file("home"); }
  std::string workspace() const { return tmp.file("ws"); }
  std::string stateDir() const { return home() + "/.reveruroz"; }

  // Starts the server (once); `change` adjusts the configuration first, `prepare` the
  // server before it listens; `extra` routes are installed after this folder's.
  void start(const std::function<void(ServeConfig&)>& change = {}, const RunningServer::Prepare& prepare = {},
             std::vector<RouteFileInstaller> extra = {}) {
    ServeConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.workspace = workspace();
    if (change) change(config);
    std::vector<RouteFileInstaller> routes{addFileRoutes, addSessionRoutes, addStatusRoutes,
                                           addSettingsRoutes, addPageRoutes};
    routes.insert(routes.end(), extra.begin(), extra.end());
    server = std::make_unique<RunningServer>(config, prepare, std::move(routes), RunningServer::Serving::RoutesOnly);
    ASSERT_TRUE(server->ready);
  }

  // Requests go to the routes directly (tests/support/RouteDispatch.h); paths are taken
  // exactly as the test wrote them.
  Answer get(const std::string& path, const httplib::Params& params = {}) {
    const std::string query = params.empty() ? "" : "?" + httplib::detail::params_to_query_str(params);
    return send(localRequest("GET", path + query));
  }
  Answer post(const std::string& path, const std::string& body) { return send(localRequest("POST", path, body)); }
  Answer del(const std::string& path) { return send(localRequest("DELETE", path)); }

  // `path` with its query exactly as written, with `headers`.
  Answer getUrl(const std::string& url, const httplib::Headers& headers = {}) {
    IncomingRequest request = localRequest("GET", url);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    return send(std::move(request));
  }

  Answer send(IncomingRequest request) {
    if (!server) start();
    const HttpReply reply = dispatch(server->server, std::move(request));
    return Answer{reply.status, bodyOf(reply), reply.headers.value("Content-Type"),
                  reply.headers.value("Content-Range")};
  }

  // A client of the server listening, for what only the wire shows.
  httplib::Client wire() {
    if (!server) start();
    EXPECT_TRUE(server->listen()) << "the server did not start listening";
    return server->client();
  }

  // GET with the given Accept-Encoding (none when empty), the body as it was sent.
  httplib::Result getEncoded(const std::string& path, const std::string& acceptEncoding,
                             httplib::Headers headers = {}) {
    httplib::Client client = wire();
    client.set_decompress(false);
    client.set_read_timeout(5, 0);
    if (!acceptEncoding.empty()) headers.emplace("Accept-Encoding", acceptEncoding);
    return client.Get(path, headers);
  }

  static Answer toAnswer(const httplib::Result& result) {
    Answer answer;
    if (!result) return answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.contentType = result->get_header_value("Content-Type");
    return answer;
  }

  TempDir tmp;
  IsolatedHome env{tmp.file("home")};
  std::unique_ptr<RunningServer> server;
};

}  // namespace deze::test
