// A stand-alone fake of the outside services (xAI and the platform) for end-to-end
// tests of the real program. It answers from a script file and logs every request.
//
//   fake_service <script.json> <requests.jsonl>
//
// The script: {"routes": [{"method": "POST", "path": "/v1/chat/completions",
//   "replies": [<reply>, ...]}, ...]} where a reply holds "status", "body" (text or
// JSON), "content_type", "chunks" (texts streamed one by one), "repeat_chunks" (how many
// times over the chunks are sent), "chunk_delay_ms",
// "delay_ms", "drop_after_chunks", "cut_after" and "close_after_reply". Replies are used
// in order; the last one keeps answering. With "keep_alive": true at the top level the
// fake serves several requests per connection; every logged request carries
// "connections", the number of connections accepted until then. With a member
// "platform" (an object, possibly empty) the service also plays the whole platform
// (FakePlatformServer: account, nodes, relay), configured by
// FakePlatformServer::configure from that object; scripted routes win over it. The
// program prints "PORT <n>" on its first line and serves until its standard input
// closes or it is killed.

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/FakeHttpServer.h"
#include "support/FakePlatformServer.h"

namespace {

using deze::test::FakeHttpServer;
using deze::test::FakePlatformServer;
using deze::test::FakeReply;
using deze::test::RecordedRequest;

FakeReply replyFromJson(const nlohmann::json& entry) {
  FakeReply reply;
  reply.status = entry.value("status", 200);
  if (entry.contains("body")) {
    const auto& body = entry["body"];
    reply.body = body.is_string() ? body.get<std::string>() : body.dump();
  }
  reply.contentType = entry.value("content_type", std::string("application/json"));
  if (entry.contains("chunks")) {
    reply.chunks = entry["chunks"].get<std::vector<std::string>>();
    if (!entry.contains("content_type")) reply.contentType = "text/event-stream";
  }
  reply.repeatChunks = entry.value("repeat_chunks", std::size_t{1});
  reply.chunkDelay = std::chrono::milliseconds(entry.value("chunk_delay_ms", 0));
  reply.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
  reply.dropAfterChunks = entry.value("drop_after_chunks", false);
  if (entry.contains("cut_after")) reply.cutAfter = entry["cut_after"].get<std::size_t>();
  reply.closeAfterReply = entry.value("close_after_reply", false);
  return reply;
}

void installRoutes(FakeHttpServer& server, const nlohmann::json& script) {
  for (const auto& route : script.value("routes", nlohmann::json::array())) {
    const std::string method = route.value("method", std::string("GET"));
    const std::string path = route.at("path").get<std::string>();
    const auto& replies = route.at("replies");
    if (replies.empty()) continue;
    for (std::size_t i = 0; i + 1 < replies.size(); ++i)
      server.enqueue(method, path, replyFromJson(replies[i]));
    server.on(method, path, replyFromJson(replies.back()));
  }
}

nlohmann::json requestJson(const RecordedRequest& request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  return {{"method", request.method},
          {"path", request.path},
          {"query", request.query},
          {"headers", headers},
          {"body", request.body}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake_service <script.json> <requests.jsonl>\n";
    return 2;
  }
  std::ifstream scriptFile(argv[1]);
  const nlohmann::json script = nlohmann::json::parse(scriptFile, nullptr, false);
  if (script.is_discarded()) {
    std::cerr << "fake_service: the script is not JSON\n";
    return 2;
  }
  std::unique_ptr<FakeHttpServer> served;
  if (script.contains("platform")) {
    auto platform = std::make_unique<FakePlatformServer>();
    platform->configure(script["platform"]);
    served = std::move(platform);
  } else {
    served = std::make_unique<FakeHttpServer>(
        deze::test::FakeServerOptions{.keepAlive = script.value("keep_alive", false)});
  }
  FakeHttpServer& server = *served;
  installRoutes(server, script);

  std::mutex logMutex;
  std::ofstream log(argv[2], std::ios::app);
  server.setRequestObserver([&](const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(logMutex);
    nlohmann::json entry = requestJson(request);
    entry["connections"] = server.connectionCount();
    log << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    log.flush();
  });

  std::cout << "PORT " << server.port() << std::endl;
  // Serve until whoever started us closes our standard input (or kills us).
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
