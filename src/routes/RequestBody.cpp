/*
 * Guards the bodies of the JSON routes: a POST sent with a form type is refused with 415 before
 * its handler runs. Each body is parsed once, and the 400 is already answered on failure, so
 * callers only check the optional.
 */
#include "routes/RequestBody.h"

#include "http/JsonReply.h"
#include "text/AsciiText.h"
#include "text/JsonText.h"

namespace deze {

bool isFormContentType(std::string_view contentType) {
  // Only the part before the first semicolon counts, trimmed and lowered: "Text/Plain;
  // charset=utf-8" becomes "text/plain".
  const std::string mediaType = asciiLowered(trimmed(contentType.substr(0, contentType.find(';'))));
  return mediaType == "application/x-www-form-urlencoded" || mediaType == "multipart/form-data" ||
         mediaType == "text/plain";
}

bool refusedAsForm(const IncomingRequest& req, HttpReply& res) {
  if (req.method != "POST" || !isFormContentType(req.headerValue("Content-Type"))) return false;
  replyError(res, 415, "this route takes JSON (Content-Type: application/json), not a form");
  return true;
}

std::optional<nlohmann::json> jsonBodyOf(const IncomingRequest& req, HttpReply& res) {
  std::optional<nlohmann::json> body = parseJson(req.body);
  if (!body) replyError(res, 400, "invalid JSON");
  return body;
}

}  // namespace deze
