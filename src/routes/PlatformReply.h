#pragma once
// How the account and node routes pass on what the platform answered.

#include <cstdint>
#include <string>

#include "http/HttpReply.h"
#include "net/HttpClient.h"

namespace deze {

// Answers the platform's status (`whenNoAnswer` for a failed transfer) with its body
// re-serialised when it is JSON, else {"error": fallbackError}.
void replyPlatformFailure(HttpReply& res, std::int64_t status, const std::string& body,
                          int whenNoAnswer, const std::string& fallbackError);

// Passes the platform's answer on as JSON, status and body as they came. A transfer that
// failed is answered `whenNoAnswer` with its cause as {"error": ...}, not with whatever
// part of a body arrived before the failure; a proxy's own answer in the platform's
// place is answered 502 naming the proxy.
void replyPlatformAnswer(HttpReply& res, const HttpResult& answer, int whenNoAnswer);

}  // namespace deze
