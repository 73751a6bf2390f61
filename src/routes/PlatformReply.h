#pragma once
// How the account and node routes pass on what the platform answered.

#include <cstdint>
#include <string>

#include "http/HttpReply.h"

namespace deze {

// Answers the platform's status (`whenNoAnswer` for a failed transfer) with its body
// re-serialised when it is JSON, else {"error": fallbackError}.
void replyPlatformFailure(HttpReply& res, std::int64_t status, const std::string& body,
                          int whenNoAnswer, const std::string& fallbackError);

}  // namespace deze
