/*
 * Writes JSON answers into an httplib response: values become compact text, errors become
 * {"error": message}, and replyJsonText sets the status and application/json body.
 */
#include "http/Reply.h"

#include <httplib.h>

#include "core/JsonText.h"

namespace deze {

void replyJson(httplib::Response& res, int status, const nlohmann::json& value) {
  replyJsonText(res, status, compactJson(value));
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  replyJson(res, status, {{"error", message}});
}

void replyJsonText(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

}  // namespace deze
