/*
 * Every reply ends in replyJsonText, which sets the status and the JSON content type. replyJson
 * compacts a value first, and replyError wraps a message as {"error": message}.
 */
#include "http/JsonReply.h"

#include "text/JsonText.h"

namespace deze {

void replyJson(HttpReply& res, int status, const nlohmann::json& value) {
  replyJsonText(res, status, compactJson(value));
}

void replyError(HttpReply& res, int status, const std::string& message) {
  replyJson(res, status, {{"error", message}});
}

void replyJsonText(HttpReply& res, int status, std::string body) {
  res.status = status;
  res.setContent(std::move(body), "application/json");
}

}  // namespace deze
