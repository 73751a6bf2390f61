#pragma once
// Client of the Quorvex platform's HTTP API. Every call builds one request on the
// shared HTTP adapter (net/HttpClient.h), blocks until the answer is complete or
// the time-out expires, and never throws: failures come back as status 0, false, an
// empty optional, an empty JSON array or a descriptive text, and are logged.
// A request body that cannot be serialised (a text that is not valid UTF-8) fails
// the call before anything is sent.

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "net/HttpClient.h"  // HttpResult

namespace deze {

// Token balance of the account.
struct BalanceInfo {
  double balanceUsd = 0;        // "balance_usd"
  double totalConsumedUsd = 0;  // "total_consumed_usd"

  bool operator==(const BalanceInfo&) const = default;
};

// The account's settings as far as a node uses them.
struct UserSettings {
  std::string xaiApiKey;                  // "xai_api_key"; empty unless a string
  std::string xaiKeySharing = "cluster";  // "xai_key_sharing"; "cluster": shared with every node
  bool xaiKeySet = false;                 // "xai_key_set"

  bool operator==(const UserSettings&) const = default;
};

// The platform's URL paths, appended to its base URL: every caller names them from here.
struct PlatformPath {
  static constexpr const char* kAgentChat = "/platform/api/agent/chat";
  static constexpr const char* kVerifyKey = "/platform/api/agent/verify-key";
  static constexpr const char* kModels = "/platform/api/agent/models";
  static constexpr const char* kRegister = "/platform/api/nodes/register";
  static constexpr const char* kDeregister = "/platform/api/nodes/deregister";
  static constexpr const char* kHeartbeat = "/platform/api/nodes/heartbeat";
  static constexpr const char* kRename = "/platform/api/nodes/rename";
  static constexpr const char* kNodesList = "/platform/api/nodes/list";
  static constexpr const char* kRelaySend = "/platform/api/relay/send";
  static constexpr const char* kRelayPoll = "/platform/api/relay/poll";
  static constexpr const char* kRelayStatus = "/platform/api/relay/status";  // + "?request_id=<id>"
  static constexpr const char* kRelayRespond = "/platform/api/relay/respond";
  static constexpr const char* kRelayStreamEvent = "/platform/api/relay/stream-event";
  static constexpr const char* kChatSessions = "/platform/api/node-chat/sessions.php";
  static constexpr const char* kChatMessages = "/platform/api/node-chat/messages.php";
  static constexpr const char* kSettings = "/platform/api/settings/";
  static constexpr const char* kBalance = "/platform/api/tokens/balance";
  static constexpr const char* kServersList = "/platform/api/servers/list";
  static constexpr const char* kSubscribe = "/api/servers/subscribe";
  static constexpr const char* kPlans = "/api/plans";
};

// The relay message that asks another node for the list of its media assets.
inline constexpr const char* kListAssetsCommand = "__system:list_assets";

class PlatformClient {
 public:
  // Every path is appended to `baseUrl` verbatim: nothing adds or removes a "/".
  explicit PlatformClient(std::string baseUrl);

  const std::string& baseUrl() const { return baseUrl_; }

  // A flag (not owned, may be null) that aborts every call of this client within about
  // a second once it reads true, and keeps later calls from sending anything; they then
  // fail (status 0, false or empty).
  void setCancelFlag(const std::atomic<bool>* flag) { cancelFlag_ = flag; }
  // Every call of this client then carries the mark of requests made on the model's behalf.
  void markAsToolRequests() { markedAsToolRequests_ = true; }
  // The time-out of every call of this client instead of its own 30 s or 15 s (0 keeps
  // those).
  void setTimeoutSeconds(long seconds) { timeoutSeconds_ = seconds; }

  // Percent-encodes every byte but ASCII letters, digits and "-._~" (upper-case hex).
  static std::string urlEncode(const std::string& text);

  // One POST of the compact JSON body with "Content-Type: application/json" and, when
  // the bearer token is non-empty, "Authorization: Bearer <token>"; 30 s time-out;
  // redirects are not followed. Any answer's status is returned as it is (the caller
  // judges it); status 0 when no answer arrived, with whatever bytes came first.
  HttpResult post(const std::string& path, const nlohmann::json& body,
                  const std::string& bearerToken = "") const;
  // The same for a GET without a body (the Content-Type header is still sent).
  HttpResult get(const std::string& path, const std::string& bearerToken = "") const;

  // The operations below that take an agent key send it as "X-Agent-Key" (no bearer
  // header) with a 15 s time-out. Each counts a status from 200 to 299 as success.

  // Mirrors a chat session into the account's chat history.
  bool syncChatSession(const std::string& agentKey, const std::string& sessionId,
                       const std::string& nodeId) const;
  // Mirrors one message; `metadata` is sent unless it is null or an empty object/array.
  bool syncChatMessage(const std::string& agentKey, const std::string& sessionId, const std::string& nodeId,
                       const std::string& role, const std::string& content,
                       const nlohmann::json& metadata) const;
  // Stores the user's xAI key in the account with the given sharing mode.
  bool pushXaiKey(const std::string& agentKey, const std::string& xaiKey, const std::string& sharing) const;
  // Empty when the call fails or the answer cannot be read.
  std::optional<UserSettings> fetchUserSettings(const std::string& agentKey) const;
  std::optional<BalanceInfo> getBalanceViaAgentKey(const std::string& agentKey) const;

  // Bearer-authenticated reads through get().
  std::optional<BalanceInfo> getBalance(const std::string& bearerToken) const;
  // The parsed answer, whatever JSON value it is; an empty array on failure.
  nlohmann::json getModels(const std::string& bearerToken) const;

 private:
  // A request of this client: its cancel flag and its time-out applied.
  HttpRequest jsonRequestOf(std::string method, const std::string& path, long timeoutSeconds) const;
  HttpRequest agentKeyRequestOf(std::string method, const std::string& path, const std::string& agentKey) const;

  std::string baseUrl_;
  const std::atomic<bool>* cancelFlag_ = nullptr;
  bool markedAsToolRequests_ = false;
  long timeoutSeconds_ = 0;
};

}  // namespace deze
