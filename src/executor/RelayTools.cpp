/*
 * Runs relay_to_node. It reads node_id, message and timeout from the arguments and loads the
 * stored login. It then posts one send request to the platform relay and polls the status path
 * with the returned request_id. Polling stops when outcomeOf reports a finished relay, the
 * deadline from relayWaitDuration passes, or the stop flag turns true. Every result, error or not,
 * is returned as JSON text. The handler only copies the executor's stop flag into otherwise
 * default RelayOptions.
 */
#include "executor/RelayTools.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "credentials/AuthManager.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "net/PlatformClient.h"
#include "text/JsonText.h"
#include "text/Utf8.h"

namespace deze {
namespace {

constexpr int kDefaultRelayTimeoutSeconds = 30;
// Caps how much of a failed send's body is echoed as "detail".
constexpr std::size_t kMaxRelayDetailBytes = 800;

constexpr const char* kNotLinked =
    "{\"error\":\"Not linked to platform: add your API key in Settings (serve mode) or run connect flow\"}";

// A body of up to 800 bytes is returned whole. A longer one is cut by utf8Prefix to at most 800
// bytes and then gets "...".
std::string sendFailureDetail(const std::string& body) {
  if (body.size() <= kMaxRelayDetailBytes) return sanitizeUtf8(body);
  return sanitizeUtf8(utf8Prefix(body, kMaxRelayDetailBytes)) + "...";
}

// Terminal outcomes of one status answer; nullopt means "not finished, poll again".
std::optional<std::string> outcomeOf(const HttpResult& status, const std::string& requestId) {
  // A failed or unparseable status answer ends nothing: the loop polls again, so only the deadline
  // or a stop can end the wait on it.
  if (!isSuccessStatus(status.status)) return std::nullopt;
  const std::optional<nlohmann::json> parsed = parseJson(status.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& answer = *parsed;
  const auto state = answer.find("status");
  const std::string value = state != answer.end() && state->is_string() ? state->get<std::string>() : "";
  if (value == "completed") {
    const auto response = answer.find("response");
    // A completed answer without "response" reports an empty string as the response.
    return jsonAnswer({{"request_id", requestId}, {"response", response != answer.end() ? *response : ""}});
  }
  if (value == "failed" || value == "timeout") {
    return jsonAnswer({{"error", "relay ended with status: " + value}, {"request_id", requestId}});
  }
  // Any other status value, or none at all, means the relay is still running.
  return std::nullopt;
}

}  // namespace

std::int64_t relayGrantedSeconds(std::int64_t timeoutSeconds) {
  // For example, 0 becomes 1, 30 stays 30 and 900 becomes 600.
  return std::clamp<std::int64_t>(timeoutSeconds, 1, kMaxRelayTimeoutSeconds);
}

std::chrono::seconds relayWaitDuration(std::int64_t timeoutSeconds, std::int64_t graceSeconds) {
  // A negative grace counts as 0. A timeout of 30 with the default grace of 15 waits 45 seconds.
  const std::int64_t grace = std::clamp<std::int64_t>(graceSeconds, 0, kMaxRelayTimeoutSeconds);
  return std::chrono::seconds(relayGrantedSeconds(timeoutSeconds) + grace);
}

std::string relayToNodeWith(const nlohmann::json& args, const RelayOptions& options) {
  // Strict reads: a node_id or message of another type, or arguments that are not an
  // object, throw and become the executor's exception answer.
  const std::string nodeId = args.value("node_id", std::string());
  const std::string message = args.value("message", std::string());
  // Values below 1 are sent as given (the remote node reads them as it likes) but waited
  // for as 1; larger ones are lowered to the bound, so the wait always ends.
  const int timeout = static_cast<int>(
      std::min<std::int64_t>(getIntArg(args, "timeout", kDefaultRelayTimeoutSeconds), kMaxRelayTimeoutSeconds));
  // This check comes after all three reads, so arguments of the wrong type throw before any error
  // answer is returned.
  if (nodeId.empty() || message.empty()) return "{\"error\":\"node_id and message are required\"}";

  const std::optional<AuthTokens> login = AuthManager::load();
  // Both the agent key and this node's id go into the send body, so a login lacking either cannot
  // send.
  if (!login || login->agentKey.empty() || login->nodeId.empty()) return kNotLinked;

  PlatformClient client(login->platformUrl.empty() ? options.defaultPlatformUrl : login->platformUrl);
  client.setCancelFlag(options.stopFlag);
  client.markAsToolRequests();
  const nlohmann::json sendBody = {{"agent_key", login->agentKey},
                                   {"from_node_id", login->nodeId},
                                   {"message", message},
                                   {"timeout", timeout},
                                   {"to_node_id", nodeId}};
  const HttpResult sent = client.post(PlatformPath::kRelaySend, sendBody);
  // Checked before the HTTP status, so a request cut short by a stop reports stopped rather than a
  // send failure.
  if (stopRequested(options.stopFlag)) return stoppedAnswer();
  if (!isSuccessStatus(sent.status)) {
    // Where no answer of the platform's came, what stood in the way says more than any body.
    const std::string cause = failureCauseOf(sent);
    return jsonAnswer({{"detail", cause.empty() ? sendFailureDetail(sent.body) : cause},
                       {"error", "relay send failed"},
                       {"http_status", sent.status}});
  }
  const std::optional<nlohmann::json> sendAnswer = parseJson(sent.body);
  if (!sendAnswer) return "{\"error\":\"relay send: invalid JSON response\"}";
  const std::string requestId = sendAnswer->value("request_id", std::string());
  if (requestId.empty()) return "{\"error\":\"relay send: missing request_id\"}";

  const std::string statusPath =
      std::string(PlatformPath::kRelayStatus) + "?request_id=" + PlatformClient::urlEncode(requestId);
  // The deadline is fixed once, after the send, so time spent in each poll request counts toward
  // it.
  const auto deadline = std::chrono::steady_clock::now() + relayWaitDuration(timeout, options.graceSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const HttpResult status = client.get(statusPath);
    // The stop check comes before the outcome, so a stop wins even over a status answer that has
    // just arrived.
    if (stopRequested(options.stopFlag)) return stoppedAnswer();
    if (auto outcome = outcomeOf(status, requestId)) return *outcome;
    if (!sleepUnlessStopped(options.pollInterval, options.stopFlag)) return stoppedAnswer();
  }
  // Reached only when the deadline passes without a finished status.
  return jsonAnswer({{"error", "timed out waiting for remote node response"}, {"request_id", requestId}});
}

namespace handlers {

std::string relayToNodeTool(ToolExecutor& executor, const Args& args) {
  RelayOptions options;
  options.stopFlag = executor.stopFlag;
  return relayToNodeWith(args, options);
}

}  // namespace handlers
}  // namespace deze
