/*
 * Builds the executor's outgoing HTTP requests and hands each one to httpPerform, returning only
 * its result. Every request carries kToolRequestMarkLine, and a bearer header is added only for a
 * non-empty token. GETs follow redirects under a fixed time-out, while JSON POSTs do not and use
 * the caller's time-out. Outside JSON bodies go through the bounded parser, and its failures are
 * rethrown as AnswerJsonError.
 */
#include "executor/HttpHelpers.h"

#include <variant>

#include "credentials/XaiKey.h"
#include "net/ToolRequestMark.h"
#include "text/JsonText.h"

namespace deze {
namespace {

std::string bearerHeader(const std::string& token) { return "Authorization: Bearer " + token; }

}  // namespace

nlohmann::json parseOutsideJson(const std::string& body) {
  auto parsed = parseBoundedJson(body);
  if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::move(*value);
  const JsonFailure& failure = std::get<JsonFailure>(parsed);
  // The kind of refusal picks the message prefix, and the failure's reason is appended to it;
  // Invalid leaves the switch and gets the generic not-JSON message below.
  switch (failure.refusal) {
    case JsonRefusal::TooDeep: throw AnswerJsonError("the answer is " + failure.reason);
    case JsonRefusal::TooManyValues: throw AnswerJsonError("the answer holds " + failure.reason);
    case JsonRefusal::Invalid: break;
  }
  throw AnswerJsonError("the answer is not JSON: " + failure.reason);
}

HttpRequest followingGetRequest(const std::string& url, long timeoutSeconds, const std::atomic<bool>* stopFlag) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeoutSeconds = timeoutSeconds;
  request.followRedirects = true;
  request.cancelFlag = stopFlag;
  // Made on the model's behalf: a local server of this program must not take it as its user's own.
  request.headers.push_back(kToolRequestMarkLine);
  return request;
}

HttpResult httpGet(const std::string& url, const std::string& bearerToken,
                   const std::atomic<bool>* stopFlag) {
  HttpRequest request = followingGetRequest(url, kHttpGetTimeoutSeconds, stopFlag);
  // Without a token, the GET carries only the mark line that followingGetRequest set.
  if (!bearerToken.empty()) request.headers.push_back(bearerHeader(bearerToken));
  return httpPerform(request).result();
}

HttpResult httpPostJsonTimeout(const std::string& url, const std::string& jsonBody,
                               const std::string& bearerToken, long timeoutSeconds,
                               const std::atomic<bool>* stopFlag) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back("Content-Type: application/json");
  request.headers.push_back(kToolRequestMarkLine);
  if (!bearerToken.empty()) request.headers.push_back(bearerHeader(bearerToken));
  request.body = jsonBody;
  // httpPerform reads 0 as "no limit"; a caller's zero or negative value keeps a bound.
  request.timeoutSeconds = timeoutSeconds > 0 ? timeoutSeconds : 1;
  request.followRedirects = false;
  request.cancelFlag = stopFlag;
  return httpPerform(request).result();
}

// The key sources are tried in the order that kToolKeyOrder gives.
std::string resolvedXaiApiKey() { return resolveXaiKey(kToolKeyOrder); }

}  // namespace deze
