/*
 * Wraps the platform's JSON endpoints as calls that each build a request, send it through
 * httpPerform and read the answer. jsonRequestOf sets what every call shares: the base URL plus
 * the path, the JSON content type, the optional tool-request mark line, the time-out, no redirect
 * following and the client's cancel flag. agentKeyRequestOf adds the agent key header on top of
 * that. Bodies go through serialise first, so text that is not valid UTF-8 stops a call before
 * anything is sent. A Setup failure is logged apart from other transfer errors, and answers are
 * parsed through boundedJsonOrEmpty before their fields are read.
 */
#include "net/PlatformClient.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
#include <vector>

#include "net/ToolRequestMark.h"
#include "text/JsonText.h"
#include "text/Utf8.h"

namespace deze {
namespace {

// These are the per-call default time-outs; a positive timeoutSeconds_ replaces both (see
// jsonRequestOf).
constexpr long kGenericTimeoutSeconds = 30;
constexpr long kAgentKeyTimeoutSeconds = 15;
constexpr const char* kJsonContentType = "Content-Type: application/json";

// Compact JSON with the library's strict UTF-8 check; nullopt (and the library's reason
// in `error`) when a text is not valid UTF-8, so nothing is sent.
std::optional<std::string> serialise(const nlohmann::json& body, std::string& error) {
  try {
    return body.dump();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Tells a client that could not start a transfer at all apart from a request that was sent and
// failed, so callers can log the two differently.
bool createsNoHandle(const HttpResponse& response) {
  return response.failure == HttpFailure::Setup;
}

// The platform's answer as JSON within the bounds of all outside JSON; empty, with the
// reason logged, when it is none.
std::optional<nlohmann::json> answerJson(const std::string& body, const char* operation) {
  std::string failure;
  // The {} takes boundedJsonOrEmpty's defaults for its second argument. On failure the reason
  // lands in `failure` and is logged under the operation's name.
  std::optional<nlohmann::json> parsed = boundedJsonOrEmpty(body, {}, &failure);
  if (!parsed) spdlog::error("PlatformClient: {} parse failed: {}", operation, failure);
  return parsed;
}

std::optional<BalanceInfo> balanceFromBody(const std::string& body, const char* operation) {
  const std::optional<nlohmann::json> answer = answerJson(body, operation);
  if (!answer) return std::nullopt;
  // Both fields are optional, and a missing key leaves the BalanceInfo default. A key that is
  // present with a value that is not a number makes get<double> throw, which rejects the whole
  // answer, just as an answer that is not an object does.
  try {
    const nlohmann::json& parsed = *answer;
    if (!parsed.is_object()) throw std::runtime_error("the answer is not a JSON object");
    BalanceInfo info;
    if (parsed.contains("balance_usd")) info.balanceUsd = parsed.at("balance_usd").get<double>();
    if (parsed.contains("total_consumed_usd"))
      info.totalConsumedUsd = parsed.at("total_consumed_usd").get<double>();
    return info;
  } catch (const std::exception& e) {
    spdlog::error("PlatformClient: {} parse failed: {}", operation, e.what());
    return std::nullopt;
  }
}

}  // namespace

// Paths are joined to baseUrl_ by plain concatenation, with no slash added or removed.
PlatformClient::PlatformClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

// Every byte but ASCII letters, digits and "-._~" is encoded, so "a b/c" becomes "a%20b%2Fc".
std::string PlatformClient::urlEncode(const std::string& text) { return percentEncode(text); }

HttpResult PlatformClient::post(const std::string& path, const nlohmann::json& body,
                                const std::string& bearerToken) const {
  std::string error;
  std::optional<std::string> text = serialise(body, error);
  if (!text) {
    spdlog::error("PlatformClient POST {}: request body not sent: {}", path, error);
    // A body that cannot be serialised returns a default HttpResult: status 0, failure None and an
    // empty error. The reason appears only in the log.
    return {};
  }
  HttpRequest request = jsonRequestOf("POST", path, kGenericTimeoutSeconds);
  // An empty token sends no Authorization header at all.
  if (!bearerToken.empty()) request.headers.push_back("Authorization: Bearer " + bearerToken);
  request.body = std::move(*text);
  HttpResponse response = httpPerform(request);
  if (createsNoHandle(response)) {
    spdlog::error("PlatformClient: the HTTP client could not be set up");
  } else if (!response.error.empty()) {
    spdlog::error("PlatformClient POST {}: {}", path, response.error);
  }
  // The response is not used again, so its body is moved into the result instead of copied.
  return std::move(response).result();
}

HttpResult PlatformClient::get(const std::string& path, const std::string& bearerToken) const {
  HttpRequest request = jsonRequestOf("GET", path, kGenericTimeoutSeconds);
  if (!bearerToken.empty()) request.headers.push_back("Authorization: Bearer " + bearerToken);
  HttpResponse response = httpPerform(request);
  if (createsNoHandle(response)) {
    spdlog::error("PlatformClient: the HTTP client could not be set up");
  } else if (!response.error.empty()) {
    spdlog::error("PlatformClient GET {}: {}", path, response.error);
  }
  return std::move(response).result();
}

HttpRequest PlatformClient::jsonRequestOf(std::string method, const std::string& path,
                                          long timeoutSeconds) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = baseUrl_ + path;
  request.headers = {kJsonContentType};
  // The mark line comes after the content type and before any header the caller appends.
  if (markedAsToolRequests_) request.headers.push_back(kToolRequestMarkLine);
  // A positive timeoutSeconds_ overrides the per-call value. With 0, an agent-key call gets 15 s
  // and other calls get 30 s; with 60, both get 60 s.
  request.timeoutSeconds = timeoutSeconds_ > 0 ? timeoutSeconds_ : timeoutSeconds;
  // A 3xx answer comes back as the result itself and no other URL is requested, so the
  // Authorization and agent key headers go only to the URL built from baseUrl_.
  request.followRedirects = false;
  request.cancelFlag = cancelFlag_;
  return request;
}

// The adapter refuses header lines holding CR, LF or NUL and reports that as a failed
// transfer, so a key can never add header lines of its own.
HttpRequest PlatformClient::agentKeyRequestOf(std::string method, const std::string& path,
                                              const std::string& agentKey) const {
  // Starts from the 15 s agent-key time-out unless timeoutSeconds_ overrides it.
  HttpRequest request = jsonRequestOf(std::move(method), path, kAgentKeyTimeoutSeconds);
  request.headers.push_back("X-Agent-Key: " + agentKey);
  return request;
}

bool PlatformClient::syncChatSession(const std::string& agentKey, const std::string& sessionId,
                                     const std::string& nodeId) const {
  std::string error;
  // nlohmann::json keeps object keys sorted, so the order written here does not affect the body
  // that is sent.
  std::optional<std::string> text = serialise({{"node_id", nodeId}, {"session_id", sessionId}}, error);
  if (!text) {
    spdlog::debug("PlatformClient: syncChatSession not sent: {}", error);
    return false;
  }
  HttpRequest request = agentKeyRequestOf("POST", PlatformPath::kChatSessions, agentKey);
  request.body = std::move(*text);
  const HttpResponse response = httpPerform(request);
  // Only the status decides the outcome: the body is not read, and a transfer failure (status 0)
  // also returns false. Every log line here is at debug level.
  if (createsNoHandle(response)) return false;
  if (!isSuccessStatus(response.status)) {
    spdlog::debug("PlatformClient: syncChatSession HTTP {}", response.status);
    return false;
  }
  spdlog::debug("PlatformClient: synced session {}", sessionId);
  return true;
}

bool PlatformClient::syncChatMessage(const std::string& agentKey, const std::string& sessionId,
                                     const std::string& nodeId, const std::string& role,
                                     const std::string& content, const nlohmann::json& metadata) const {
  nlohmann::json body = {
      {"content", content}, {"node_id", nodeId}, {"role", role}, {"session_id", sessionId}};
  // A null, {} or [] leaves "metadata" out of the body. Any other value is sent, including 0 and
  // "".
  const bool emptyContainer = (metadata.is_object() || metadata.is_array()) && metadata.empty();
  if (!metadata.is_null() && !emptyContainer) body["metadata"] = metadata;
  std::string error;
  std::optional<std::string> text = serialise(body, error);
  if (!text) {
    spdlog::debug("PlatformClient: syncChatMessage not sent: {}", error);
    return false;
  }
  HttpRequest request = agentKeyRequestOf("POST", PlatformPath::kChatMessages, agentKey);
  request.body = std::move(*text);
  const HttpResponse response = httpPerform(request);
  if (createsNoHandle(response)) return false;
  if (!isSuccessStatus(response.status)) {
    // At most the first 200 bytes of the answer are logged, taken through utf8Prefix.
    spdlog::debug("PlatformClient: syncChatMessage HTTP {} - {}", response.status,
                  utf8Prefix(response.body, 200));
    return false;
  }
  spdlog::debug("PlatformClient: synced message to session {}", sessionId);
  return true;
}

bool PlatformClient::pushXaiKey(const std::string& agentKey, const std::string& xaiKey,
                                const std::string& sharing) const {
  std::string error;
  std::optional<std::string> text = serialise({{"xai_api_key", xaiKey}, {"xai_key_sharing", sharing}}, error);
  if (!text) {
    spdlog::error("PlatformClient pushXaiKey: request body not sent: {}", error);
    return false;
  }
  HttpRequest request = agentKeyRequestOf("POST", PlatformPath::kSettings, agentKey);
  request.body = std::move(*text);
  const HttpResponse response = httpPerform(request);
  if (createsNoHandle(response)) {
    spdlog::error("PlatformClient: the HTTP client could not be set up");
    return false;
  }
  // A transfer error is logged here. Because its status is then 0, the status check below also
  // logs and returns false.
  if (!response.error.empty()) spdlog::error("PlatformClient pushXaiKey: {}", response.error);
  if (!isSuccessStatus(response.status)) {
    spdlog::error("PlatformClient: pushXaiKey failed with HTTP {}", response.status);
    return false;
  }
  // Only the sharing setting is logged, never the key.
  spdlog::info("PlatformClient: xAI key pushed to platform (sharing={})", sharing);
  return true;
}

std::optional<UserSettings> PlatformClient::fetchUserSettings(const std::string& agentKey) const {
  const HttpResponse response =
      httpPerform(agentKeyRequestOf("GET", PlatformPath::kSettings, agentKey));
  if (createsNoHandle(response)) {
    spdlog::error("PlatformClient: the HTTP client could not be set up");
    return std::nullopt;
  }
  if (!response.error.empty()) spdlog::error("PlatformClient fetchUserSettings: {}", response.error);
  // A failed status is logged at debug level only, unlike in the balance calls.
  if (!isSuccessStatus(response.status)) {
    spdlog::debug("PlatformClient: fetchUserSettings HTTP {}", response.status);
    return std::nullopt;
  }
  const std::optional<nlohmann::json> answer = answerJson(response.body, "fetchUserSettings");
  if (!answer) return std::nullopt;
  try {
    const nlohmann::json& parsed = *answer;
    if (!parsed.is_object()) throw std::runtime_error("the answer is not a JSON object");
    UserSettings settings;
    // xai_key_set and xai_key_sharing must have the expected types when present, or get throws and
    // the whole answer is rejected. xai_api_key, by contrast, is taken only when it is a string
    // and is otherwise ignored.
    if (parsed.contains("xai_key_set")) settings.xaiKeySet = parsed.at("xai_key_set").get<bool>();
    if (parsed.contains("xai_key_sharing")) {
      settings.xaiKeySharing = parsed.at("xai_key_sharing").get<std::string>();
    }
    const auto key = parsed.find("xai_api_key");
    if (key != parsed.end() && key->is_string()) settings.xaiApiKey = key->get<std::string>();
    return settings;
  } catch (const std::exception& e) {
    spdlog::error("PlatformClient: fetchUserSettings parse failed: {}", e.what());
    return std::nullopt;
  }
}

std::optional<BalanceInfo> PlatformClient::getBalanceViaAgentKey(const std::string& agentKey) const {
  const HttpResponse response =
      httpPerform(agentKeyRequestOf("GET", PlatformPath::kBalance, agentKey));
  if (createsNoHandle(response)) {
    spdlog::error("PlatformClient: the HTTP client could not be set up");
    return std::nullopt;
  }
  if (!response.error.empty()) spdlog::error("PlatformClient getBalanceViaAgentKey: {}", response.error);
  if (!isSuccessStatus(response.status)) {
    spdlog::error("PlatformClient: getBalanceViaAgentKey failed with HTTP {}", response.status);
    return std::nullopt;
  }
  return balanceFromBody(response.body, "getBalanceViaAgentKey");
}

std::optional<BalanceInfo> PlatformClient::getBalance(const std::string& bearerToken) const {
  // get has already logged any transfer error, so this adds only the status, which is 0 when no
  // answer came.
  const HttpResult result = get(PlatformPath::kBalance, bearerToken);
  if (!isSuccessStatus(result.status)) {
    spdlog::error("PlatformClient: getBalance failed with HTTP {}", result.status);
    return std::nullopt;
  }
  return balanceFromBody(result.body, "getBalance");
}

nlohmann::json PlatformClient::getModels(const std::string& bearerToken) const {
  const HttpResult result = get(PlatformPath::kModels, bearerToken);
  // The caller gets an empty array for a failed status or for an answer that is not JSON. A parsed
  // answer is returned as it is, whether or not it is an array.
  if (!isSuccessStatus(result.status)) {
    spdlog::error("PlatformClient: getModels failed with HTTP {}", result.status);
    return nlohmann::json::array();
  }
  return answerJson(result.body, "getModels").value_or(nlohmann::json::array());
}

}  // namespace deze
