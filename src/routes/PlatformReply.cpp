/*
 * Turns what a platform call returned into the reply to the browser. A JSON answer is passed on
 * under the platform's status. A failed transfer, or a proxy answering in the platform's place,
 * becomes an error of this server's own, with `whenNoAnswer` standing in for a missing status.
 */
#include "routes/PlatformReply.h"

#include <optional>

#include "http/JsonReply.h"
#include "platform/PlatformLink.h"
#include "text/JsonText.h"

namespace deze {

void replyPlatformFailure(HttpReply& res, std::int64_t status, const std::string& body,
                          int whenNoAnswer, const std::string& fallbackError) {
  // An error status still keeps the platform's JSON body, re-serialised, so the platform's own
  // error text reaches the page.
  const int code = statusOrFallback(status, whenNoAnswer);
  if (std::optional<nlohmann::json> parsed = parseJson(body)) {
    replyJson(res, code, *parsed);
  } else {
    replyError(res, code, fallbackError);
  }
}

void replyPlatformAnswer(HttpReply& res, const HttpResult& answer, int whenNoAnswer) {
  const std::string cause = failureCauseOf(answer);
  // A proxy's own status is not passed on: a browser would take its 407 for its own.
  if (!answer.answeringProxy.empty()) return replyError(res, 502, cause);
  if (!cause.empty()) return replyError(res, statusOrFallback(answer.status, whenNoAnswer), cause);
  res.status = statusOrFallback(answer.status, whenNoAnswer);
  res.setContent(answer.body, "application/json");
}

}  // namespace deze
