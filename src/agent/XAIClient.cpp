#include "agent/XAIClient.h"

#include <utility>

namespace deze {

XAIClient::XAIClient(std::string key, std::string url)
    : apiKey(std::move(key)), endpointUrl(std::move(url)) {}

bool XAIClient::chatStream(const std::vector<Message>&, const ChatOptions&,
                           const std::vector<nlohmann::json>&, const StreamCallbacks&) {
  lastError = "not implemented yet";
  return false;
}

bool XAIClient::chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                           const StreamCallbacks& callbacks) {
  return chatStream(messages, options, {}, callbacks);
}

std::string buildRequestBody(const std::vector<Message>&, const ChatOptions&,
                             const std::vector<nlohmann::json>&) {
  return "{}";
}

bool looksLikeAccessToken(std::string_view) { return false; }

std::string credentialHeader(std::string_view, std::string_view key) {
  return "Authorization: Bearer " + std::string(key);
}

}  // namespace deze
