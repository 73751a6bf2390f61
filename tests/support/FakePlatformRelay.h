#pragma once
// Adds the platform relay's sending-side routes to a FakePlatformServer or any
// FakeHttpServer: POST /platform/api/relay/send answers a request id, and GET
// /platform/api/relay/status answers scripted states in order.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FakeHttpServer.h"

namespace deze::test {

inline constexpr const char* kRelaySendPath = "/platform/api/relay/send";
inline constexpr const char* kRelayStatusPath = "/platform/api/relay/status";

class FakePlatformRelay {
 public:
  // Registers both routes: the send route answers 200 {"request_id": requestId}; the
  // status route answers 200 {"status": "pending"} until states are scripted.
  FakePlatformRelay(FakeHttpServer& server, const std::string& requestId);

  // Status questions get these replies in order; the last one then repeats.
  void statusReplies(std::vector<FakeReply> replies);
  // Replaces the send route's answer.
  void sendReply(const FakeReply& reply);

  // Status answers as the relay writes them.
  static FakeReply status(const std::string& state);
  static FakeReply completed(const nlohmann::json& response);
  static FakeReply completedWithoutResponse();

  std::vector<RecordedRequest> sendRequests() const { return server_.requestsTo(kRelaySendPath); }
  std::vector<RecordedRequest> statusRequests() const { return server_.requestsTo(kRelayStatusPath); }

 private:
  FakeHttpServer& server_;
};

}  // namespace deze::test
