/*
 * Gives PlatformClient its base URL and answers every platform call without any network traffic.
 * Requests return a default HttpResult, session sync and key pushes return false, settings and
 * balances return nullopt, the model list is an empty JSON array and the status is fixed text.
 * Callers therefore see each call as failed or empty, whatever arguments they pass.
 */
#include "credentials/PlatformClient.h"

#include <utility>

namespace deze {

PlatformClient::PlatformClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}
// Hands the text to percentEncode, so its encoding rules are that function's.
std::string PlatformClient::urlEncode(const std::string& text) { return percentEncode(text); }
HttpResult PlatformClient::post(const std::string&, const nlohmann::json&, const std::string&) const {
  return {};
}
HttpResult PlatformClient::get(const std::string&, const std::string&) const { return {}; }
bool PlatformClient::syncChatSession(const std::string&, const std::string&, const std::string&) const {
  return false;
}
bool PlatformClient::syncChatMessage(const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, const nlohmann::json&) const {
  return false;
}
bool PlatformClient::pushXaiKey(const std::string&, const std::string&, const std::string&) const {
  return false;
}
std::optional<UserSettings> PlatformClient::fetchUserSettings(const std::string&) const {
  return std::nullopt;
}
std::optional<BalanceInfo> PlatformClient::getBalanceViaAgentKey(const std::string&) const {
  return std::nullopt;
}
std::optional<BalanceInfo> PlatformClient::getBalance(const std::string&) const { return std::nullopt; }
nlohmann::json PlatformClient::getModels(const std::string&) const { return nlohmann::json::array(); }
// Returns this same text for every argument, so a status display always shows the platform as
// unreachable.
std::string PlatformClient::serverStatus(const std::string&) const { return "unreachable (HTTP 0)"; }

}  // namespace deze
