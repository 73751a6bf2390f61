#pragma once
// The executor's own outgoing requests (web fetch, live search, media tools) and the
// lookup of the xAI key those tools send. Built on net/HttpClient.h httpPerform, so
// only http and https are spoken, on the first request and on every redirect.

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "net/HttpClient.h"

namespace deze {

// Total time-out of httpGet.
inline constexpr long kHttpGetTimeoutSeconds = 30;

// The request of a plain GET of `url` without credentials: redirects followed, the given
// total time-out, aborted within about a second once `stopFlag` (may be null) reads true.
HttpRequest followingGetRequest(const std::string& url, long timeoutSeconds, const std::atomic<bool>* stopFlag);

// An answer's body that is no JSON within the bounds every outside JSON is read with.
struct AnswerJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The answer's body as JSON within those bounds (text/JsonText.h: 64 levels, 100,000
// values); throws AnswerJsonError with the reason when it is none.
nlohmann::json parseOutsideJson(const std::string& body);

// A plain GET of `url` that follows redirects, with a 30-second total time-out. Sends
// "Authorization: Bearer <token>" only when the token is not empty, and no other header.
// Never throws: any transfer failure (refused scheme included) is status 0, with the
// bytes that arrived before it in the body. The answer is a JSON one: at most
// kDefaultMaxBodyBytes of it is read (past that, status 0 with the cause naming the
// bound). Logs nothing. A `stopFlag` that becomes true
// aborts the transfer within about a second (status 0; the caller tests the flag).
HttpResult httpGet(const std::string& url, const std::string& bearerToken,
                   const std::atomic<bool>* stopFlag = nullptr);

// A POST of `jsonBody` with "Content-Type: application/json" (and the bearer header when
// the token is not empty) and the caller's total time-out. Redirects are not followed: a
// 3xx answer comes back as it came. Failures, the answer's bound and the stop flag as
// for httpGet.
HttpResult httpPostJsonTimeout(const std::string& url, const std::string& jsonBody,
                               const std::string& bearerToken, long timeoutSeconds,
                               const std::atomic<bool>* stopFlag = nullptr);

// The xAI key of the live search and media tools, read afresh on every call: the serve
// settings' non-empty "xai_api_key" text, else a non-empty XAI_API_KEY, else the stored
// key (possibly empty). Never throws.
std::string resolvedXaiApiKey();

}  // namespace deze
