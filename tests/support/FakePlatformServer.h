#pragma once
// Stands in for the Quorvex platform in tests, on 127.0.0.1 and a free port. It serves
// every endpoint that the program calls (account settings, balance, models, health, the
// chat mirror, key check, node registry, heartbeats, the relay between nodes, hosted
// servers and plans) with a small working model of one account, and records every
// request like any FakeHttpServer. Two programs linked to the same fake can relay
// tasks to each other.
//
// Tests change answers with on / onMatch / enqueue (a later registration wins over the
// defaults, enqueued replies come first) or switch an endpoint into a failure mode with
// setFault. For a platform that cannot be reached use closedBaseUrl().

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeHttpServer.h"

namespace deze::test {

struct PlatformPaths {
  static constexpr const char* kChatSessions = "/platform/api/node-chat/sessions.php";
  static constexpr const char* kChatMessages = "/platform/api/node-chat/messages.php";
  static constexpr const char* kSettings = "/platform/api/settings/";
  static constexpr const char* kBalance = "/platform/api/tokens/balance";
  static constexpr const char* kModels = "/platform/api/agent/models";
  static constexpr const char* kHealth = "/platform/api/health";
  static constexpr const char* kVerifyKey = "/platform/api/agent/verify-key";
  static constexpr const char* kRegister = "/platform/api/nodes/register";
  static constexpr const char* kDeregister = "/platform/api/nodes/deregister";
  static constexpr const char* kHeartbeat = "/platform/api/nodes/heartbeat";
  static constexpr const char* kNodesList = "/platform/api/nodes/list";
  static constexpr const char* kRename = "/platform/api/nodes/rename";
  static constexpr const char* kRelaySend = "/platform/api/relay/send";
  static constexpr const char* kRelayPoll = "/platform/api/relay/poll";
  static constexpr const char* kRelayStatus = "/platform/api/relay/status";
  static constexpr const char* kRelayStreamEvent = "/platform/api/relay/stream-event";
  static constexpr const char* kRelayRespond = "/platform/api/relay/respond";
  static constexpr const char* kServersList = "/platform/api/servers/list";
  static constexpr const char* kPlans = "/api/plans";
  static constexpr const char* kSubscribe = "/api/servers/subscribe";
};

// How an endpoint misbehaves while a fault is set (see setFault).
enum class PlatformFault {
  None,
  JsonError,  // the given status with {"error": "platform failure"}
  HtmlError,  // the given status with an HTML error page
  NotJson,    // 200 with an HTML page instead of JSON
  Slow,       // the normal answer after the slow delay
};

class FakePlatformServer : public FakeHttpServer {
 public:
  // Default answers (the account accepts any non-empty agent key until requireAgentKey):
  //   POST sessions.php, messages.php, settings/ -> 200 {"success": true}; a pushed key and
  //        sharing mode become the answer of GET settings/ (with "xai_key_set": true)
  //   GET  settings/ -> 200 userSettings (initially {"xai_key_set": false, "xai_key_sharing": "cluster"})
  //   GET  tokens/balance -> 200 {"balance_usd": 12.5, "total_consumed_usd": 3.25}
  //   GET  agent/models -> 200 models (a list of one model object); GET health -> {"status": "ok"}
  //   POST agent/verify-key -> 200 {"valid": true, "user_id": 7, "email": "dev@example.test"},
  //        or 200 {"valid": false, ...} for a refused key
  //   POST nodes/register -> 200 {"success": true}; the node joins the account's list
  //   POST nodes/deregister -> 200 {"success": true}; the node leaves the list
  //   POST nodes/heartbeat -> 200 {"success": true} plus "node_settings" when set; marks it online
  //   POST nodes/list -> 200 {"nodes": [{"node_id", "status", "label", "hostname", "port"}, ...]}
  //   POST nodes/rename -> 200 {"success": true}; the node's label changes
  //   POST relay/send ({"target_node"} or {"to_node_id", "from_node_id"}) -> 200 {"request_id": "req_<n>"}
  //   POST relay/poll {"node_id"} -> 200 {"messages": [...]} (each message is handed out once)
  //   POST relay/poll {"request_id"} -> 200 {"response": text or null, "status": ...}
  //   GET  relay/status?request_id= -> 200 {"status": "pending" | "delivered" | "completed", "response"}
  //   POST relay/stream-event, relay/respond -> 200 {"success": true}; recorded per request
  //   POST servers/list -> 200 {"servers": servers} (initially one server)
  //   GET  /api/plans -> 200 {"plans": plans}; POST /api/servers/subscribe -> 200 {"success": true}
  // Requests with a refused agent key get 401 {"error": "invalid agent key"}; a relay
  // poll or answer for an unknown request id gets 404.
  FakePlatformServer();

  // Change the default answers; they apply from the next request on.
  void setUserSettings(const nlohmann::json& settings);
  void setBalance(double balanceUsd, double totalConsumedUsd);
  void setModels(const nlohmann::json& models);
  void setHealth(const nlohmann::json& health);
  void setAccount(int userId, const std::string& email);
  // The "node_settings" object of heartbeat answers; null leaves it out.
  void setNodeSettings(const nlohmann::json& nodeSettings);
  void setServers(const nlohmann::json& servers);
  void setPlans(const nlohmann::json& plans);
  // Sets several of the above at once from an object with the members "agent_key",
  // "user_id", "email", "node_settings", "servers", "plans", "user_settings", "balance_usd"
  // and "total_consumed_usd" (each optional); used by the stand-alone fake service.
  void configure(const nlohmann::json& options);

  // From now on only `agentKey` is accepted: as "X-Agent-Key" by the endpoints that take
  // the header, as "agent_key" by those that take it in the body.
  void requireAgentKey(const std::string& agentKey);

  // Until cleared, requests to `path` fail as `fault` says (`status` for the error kinds).
  void setFault(const std::string& path, PlatformFault fault, int status = 503);
  void clearFaults();
  void setSlowDelay(std::chrono::milliseconds delay);

  // The account's nodes as the list endpoint answers them.
  nlohmann::json nodes() const;
  // Queues a relayed message for `targetNode` as another node would send it; returns
  // the request id.
  std::string queueRelayMessage(const std::string& targetNode, const std::string& fromNode,
                                const std::string& message);
  // The answer posted for a relayed request, once there is one.
  std::optional<std::string> relayResponse(const std::string& requestId) const;
  // Waits (polling) up to `timeout` for that answer.
  std::optional<std::string> waitForRelayResponse(const std::string& requestId,
                                                  std::chrono::milliseconds timeout) const;
  // The stream events posted for a relayed request, in arrival order, each the posted
  // body without the agent key.
  std::vector<nlohmann::json> relayEvents(const std::string& requestId) const;
  // The ids of every relayed request, in the order they were sent.
  std::vector<std::string> relayRequestIds() const;

  // The last request recorded for `path`; an empty record (and a test failure) when none.
  RecordedRequest lastRequestTo(const std::string& path) const;

  // A base URL on a loopback port that nothing listens on (connection refused).
  static std::string closedBaseUrl();

  struct State;  // the account model behind the handlers (internal)

 private:
  std::shared_ptr<State> state_;  // shared with the route handlers
};

}  // namespace deze::test
