/*
 * Registers fixed answers for the relay's send and status paths on a FakeHttpServer, and scripts
 * status answers by combining queued one-shot replies with a standing last reply; the static
 * helpers build the JSON bodies.
 */
#include "support/FakePlatformRelay.h"

#include <utility>

namespace deze::test {

FakePlatformRelay::FakePlatformRelay(FakeHttpServer& server, const std::string& requestId) : server_(server) {
  server_.on("POST", kRelaySendPath, FakeReply::json(200, {{"request_id", requestId}}));
  server_.on("GET", kRelayStatusPath, status("pending"));
}

void FakePlatformRelay::statusReplies(std::vector<FakeReply> replies) {
  if (replies.empty()) return;
  // The last reply becomes the standing route, so it repeats once the earlier replies, which are
  // enqueued in order, run out.
  server_.on("GET", kRelayStatusPath, replies.back());
  replies.pop_back();
  for (auto& reply : replies) server_.enqueue("GET", kRelayStatusPath, std::move(reply));
}

void FakePlatformRelay::sendReply(const FakeReply& reply) { server_.on("POST", kRelaySendPath, reply); }

FakeReply FakePlatformRelay::status(const std::string& state) {
  return FakeReply::json(200, {{"status", state}});
}

FakeReply FakePlatformRelay::completed(const nlohmann::json& response) {
  return FakeReply::json(200, {{"status", "completed"}, {"response", response}});
}

FakeReply FakePlatformRelay::completedWithoutResponse() {
  return FakeReply::json(200, {{"status", "completed"}});
}

}  // namespace deze::test
