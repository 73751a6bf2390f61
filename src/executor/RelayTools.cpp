#include "executor/RelayTools.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

#include "core/Utf8.h"
#include "credentials/AuthManager.h"
#include "credentials/PlatformClient.h"
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze {
namespace {

constexpr int kDefaultRelayTimeoutSeconds = 30;
constexpr std::size_t kMaxRelayDetailBytes = 800;
// Each part of the wait is capped at about 68 years, so their sum stays far below the
// roughly 292 years a nanosecond steady clock can add to "now".
constexpr std::int64_t kMaxWaitSeconds = INT32_MAX;

constexpr const char* kNotLinked =
    "{\"error\":\"Not linked to platform: add your API key in Settings (serve mode) or run connect flow\"}";

std::string sendFailureDetail(const std::string& body) {
  if (body.size() <= kMaxRelayDetailBytes) return sanitizeUtf8(body);
  return sanitizeUtf8(utf8Prefix(body, kMaxRelayDetailBytes)) + "...";
}

// Terminal outcomes of one status answer; nullopt means "not finished, poll again".
std::optional<std::string> outcomeOf(const HttpResult& status, const std::string& requestId) {
  if (!isSuccessStatus(status.status)) return std::nullopt;
  const nlohmann::json answer = nlohmann::json::parse(status.body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  const auto state = answer.find("status");
  const std::string value = state != answer.end() && state->is_string() ? state->get<std::string>() : "";
  if (value == "completed") {
    const auto response = answer.find("response");
    return jsonAnswer({{"request_id", requestId}, {"response", response != answer.end() ? *response : ""}});
  }
  if (value == "failed" || value == "timeout") {
    return jsonAnswer({{"error", "relay ended with status: " + value}, {"request_id", requestId}});
  }
  return std::nullopt;
}

}  // namespace

std::chrono::seconds relayWaitDuration(std::int64_t timeoutSeconds, std::int64_t graceSeconds) {
  const std::int64_t timeout = std::clamp<std::int64_t>(timeoutSeconds, 1, kMaxWaitSeconds);
  const std::int64_t grace = std::clamp<std::int64_t>(graceSeconds, 0, kMaxWaitSeconds);
  return std::chrono::seconds(timeout + grace);
}

std::string relayToNodeWith(const nlohmann::json& args, const RelayOptions& options) {
  // Strict reads: a node_id or message of another type, or arguments that are not an
  // object, throw and become the executor's exception answer.
  const std::string nodeId = args.value("node_id", std::string());
  const std::string message = args.value("message", std::string());
  const int timeout = getIntArg(args, "timeout", kDefaultRelayTimeoutSeconds);
  if (nodeId.empty() || message.empty()) return "{\"error\":\"node_id and message are required\"}";

  const std::optional<AuthTokens> login = AuthManager::load();
  if (!login || login->agentKey.empty() || login->nodeId.empty()) return kNotLinked;

  const PlatformClient client(login->platformUrl.empty() ? options.defaultPlatformUrl : login->platformUrl);
  const nlohmann::json sendBody = {{"agent_key", login->agentKey},
                                   {"from_node_id", login->nodeId},
                                   {"message", message},
                                   {"timeout", timeout},
                                   {"to_node_id", nodeId}};
  const HttpResult sent = client.post(PlatformPath::kRelaySend, sendBody);
  if (!isSuccessStatus(sent.status)) {
    return jsonAnswer({{"detail", sendFailureDetail(sent.body)},
                       {"error", "relay send failed"},
                       {"http_status", sent.status}});
  }
  const nlohmann::json sendAnswer = nlohmann::json::parse(sent.body, nullptr, /*allow_exceptions=*/false);
  if (sendAnswer.is_discarded()) return "{\"error\":\"relay send: invalid JSON response\"}";
  const std::string requestId = sendAnswer.value("request_id", std::string());
  if (requestId.empty()) return "{\"error\":\"relay send: missing request_id\"}";

  const std::string statusPath =
      std::string(PlatformPath::kRelayStatus) + "?request_id=" + PlatformClient::urlEncode(requestId);
  const auto deadline = std::chrono::steady_clock::now() + relayWaitDuration(timeout, options.graceSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto outcome = outcomeOf(client.get(statusPath), requestId)) return *outcome;
    std::this_thread::sleep_for(options.pollInterval);
  }
  return jsonAnswer({{"error", "timed out waiting for remote node response"}, {"request_id", requestId}});
}

namespace branches {

std::string relayToNode(ToolExecutor&, const Args& args) { return relayToNodeWith(args, RelayOptions{}); }

}  // namespace branches
}  // namespace deze
