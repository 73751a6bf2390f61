#include "agent/ChatStreamReader.h"

#include <utility>

namespace deze {

ChatStreamReader::ChatStreamReader(XAIClient::StreamCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

void ChatStreamReader::feed(std::string_view) {}
void ChatStreamReader::finish() {}
void ChatStreamReader::handleLine(std::string_view) {}
void ChatStreamReader::handlePayload(std::string_view) {}
void ChatStreamReader::finishAnswer() {}
void ChatStreamReader::deliverContent(const std::string&) {}

}  // namespace deze
