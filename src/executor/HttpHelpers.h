#pragma once
// The executor's own outgoing requests (web fetch, live search, media tools) and the
// lookup of the xAI key those tools send. Built on core/HttpClient.h httpPerform, so
// only http and https are spoken, on the first request and on every redirect.

#include <atomic>
#include <string>

#include "core/HttpClient.h"

namespace deze {

// Total time-out of httpGet.
inline constexpr long kHttpGetTimeoutSeconds = 30;

// The request of a plain GET of `url` without credentials: redirects followed, the given
// total time-out, aborted within about a second once `stopFlag` (may be null) reads true.
HttpRequest followingGetRequest(const std::string& url, long timeoutSeconds, const std::atomic<bool>* stopFlag);

// A plain GET of `url` that follows redirects, with a 30-second total time-out. Sends
// "Authorization: Bearer <token>" only when the token is not empty, and no other header.
// Never throws: any transfer failure (refused scheme included) is status 0, with the
// bytes that arrived before it in the body. Logs nothing. A `stopFlag` that becomes true
// aborts the transfer within about a second (status 0; the caller tests the flag).
HttpResult httpGet(const std::string& url, const std::string& bearerToken,
                   const std::atomic<bool>* stopFlag = nullptr);

// A POST of `jsonBody` with "Content-Type: application/json" (and the bearer header when
// the token is not empty) and the caller's total time-out. Redirects are not followed: a
// 3xx answer comes back as it came. Failures and the stop flag as for httpGet.
HttpResult httpPostJsonTimeout(const std::string& url, const std::string& jsonBody,
                               const std::string& bearerToken, long timeoutSeconds,
                               const std::atomic<bool>* stopFlag = nullptr);

// The xAI key of the live search and media tools, read afresh on every call: the serve
// settings' non-empty "xai_api_key" text, else a non-empty XAI_API_KEY, else the stored
// key (possibly empty). Never throws.
std::string resolvedXaiApiKey();

}  // namespace deze
