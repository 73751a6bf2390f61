#pragma once
// Stands in for the Quorvex platform in tests, on 127.0.0.1 and a free port. It answers
// the endpoints of the platform client with sensible defaults that a test can change
// (settings, balance, models, health) and records every request like any
// FakeHttpServer. Further platform routes (relay, nodes, key check, chat) are added by
// the tests or helpers that need them with on / onMatch / enqueue; a later
// registration wins over these defaults, and enqueued replies come first.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/FakeHttpServer.h"

namespace deze::test {

// The endpoints whose default answers the fake registers.
struct PlatformPaths {
  static constexpr const char* kChatSessions = "/platform/api/node-chat/sessions.php";
  static constexpr const char* kChatMessages = "/platform/api/node-chat/messages.php";
  static constexpr const char* kSettings = "/platform/api/settings/";
  static constexpr const char* kBalance = "/platform/api/tokens/balance";
  static constexpr const char* kModels = "/platform/api/agent/models";
  static constexpr const char* kHealth = "/platform/api/health";
};

class FakePlatformServer : public FakeHttpServer {
 public:
  // Default answers:
  //   POST sessions.php, messages.php -> 200 {"success": true}
  //   POST settings/ -> 200 {"success": true}; the pushed key and sharing mode become the
  //                     answer of GET settings/ (with "xai_key_set": true)
  //   GET  settings/ -> 200 userSettings (initially {"xai_key_set": false, "xai_key_sharing": "cluster"})
  //   GET  tokens/balance -> 200 {"balance_usd": 12.5, "total_consumed_usd": 3.25}
  //   GET  agent/models -> 200 models (initially a list of one model object)
  //   GET  health -> 200 {"status": "ok"}
  FakePlatformServer();

  // Change the default answers; they apply from the next request on.
  void setUserSettings(const nlohmann::json& settings);
  void setBalance(double balanceUsd, double totalConsumedUsd);
  void setModels(const nlohmann::json& models);
  void setHealth(const nlohmann::json& health);

  // From now on, the routes that expect an agent key answer 401 {"error": "invalid agent
  // key"} unless the request's X-Agent-Key equals `agentKey`.
  void requireAgentKey(const std::string& agentKey);

  // The last request recorded for `path`; an empty record (and a test failure) when none.
  RecordedRequest lastRequestTo(const std::string& path) const;

  // A base URL on a loopback port that nothing listens on (connection refused).
  static std::string closedBaseUrl();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the route handlers
};

}  // namespace deze::test
