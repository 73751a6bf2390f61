#include "agent/XAIClient.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "agent/ChatStreamReader.h"
#include "net/HttpClient.h"
#include "net/PlatformClient.h"
#include "text/AsciiText.h"
#include "text/JsonText.h"
#include "text/JsonWriter.h"
#include "text/Utf8.h"

namespace deze {
namespace {

using nlohmann::json;

constexpr std::string_view kPlatformChatRoute = PlatformPath::kAgentChat;
constexpr long kChatTimeoutSeconds = 3600;
// The most of a chat answer's event stream that is read, for each byte of text the
// answer may bring: every piece of text comes wrapped in an event of its own, some
// hundred bytes long. The reader bounds what is kept; this bounds the transfer.
constexpr std::uint64_t kStreamBytesPerAnswerByte = 64;
// Enough of an error answer to find its message; the rest of a long body is not kept.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// Error messages longer than this are cut so that they stay readable in a log line.
constexpr std::size_t kErrorMessageLimit = 300;
// How much of an answer that is not an event stream its error message quotes.
constexpr std::size_t kQuotedStartLimit = 200;

// An error page of a proxy or portal rather than a message of the service.
bool looksLikeHtml(std::string_view body, std::string_view contentType) {
  if (containsNoCase(contentType, "html")) return true;
  const std::string_view content = trimmed(body);
  if (content.empty() || content.front() != '<') return false;
  const std::string_view head = content.substr(0, 1024);
  return containsNoCase(head, "<!doctype html") || containsNoCase(head, "<html") ||
         containsNoCase(head, "<head") || containsNoCase(head, "<body") || containsNoCase(head, "<title");
}

// The readable text of an HTML page: tags, scripts and styles dropped, the common
// entities decoded, every tag a word break.
std::string textOfHtml(std::string_view html) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::string text;
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const std::string_view rest = html.substr(i + 1);
      std::string_view closer = ">";
      if (startsWithNoCase(rest, "script")) closer = "</script";
      if (startsWithNoCase(rest, "style")) closer = "</style";
      if (startsWithNoCase(rest, "!--")) closer = "-->";
      std::size_t end = i + 1;
      while (end < html.size() && !startsWithNoCase(html.substr(end), closer)) ++end;
      if (closer != ">" && closer != "-->") {
        while (end < html.size() && html[end] != '>') ++end;
      }
      i = std::min(html.size(), end + (closer == "-->" ? closer.size() : 1));
      text.push_back(' ');
      continue;
    }
    if (c == '&') {
      bool decoded = false;
      for (const auto& [entity, replacement] : kEntities) {
        if (startsWithNoCase(html.substr(i), entity)) {
          text.append(replacement);
          i += entity.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    text.push_back(c);
    ++i;
  }
  return text;
}

// One readable line: invalid UTF-8 replaced, control characters turned into spaces,
// runs of blanks folded, cut at `limit` bytes on a whole character.
std::string oneLine(const std::string& text, std::size_t limit) {
  std::string line;
  for (char c : sanitizeUtf8(text)) {
    const bool blank = static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f;
    if (blank) {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else {
      line.push_back(c);
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() > limit) line = utf8Prefix(line, limit) + "...";
  return line;
}

// One message as the chat interface takes it, members in alphabetical order (the order
// the JSON library's objects keep, which the requests have always had).
void appendMessageJson(std::string& out, const Message& message) {
  const bool callsTools = message.role == "assistant" && !message.toolCalls.empty();
  out += '{';
  if (!callsTools || !message.content.empty()) {
    out += "\"content\":";
    appendJsonString(out, message.content);
    out += ',';
  }
  out += "\"role\":";
  appendJsonString(out, message.role);
  if (message.role == "tool") {
    out += ",\"tool_call_id\":";
    appendJsonString(out, message.toolCallId.value_or(""));
  } else if (callsTools) {
    out += ",\"tool_calls\":[";
    for (std::size_t i = 0; i < message.toolCalls.size(); ++i) {
      const ToolCall& call = message.toolCalls[i];
      if (i > 0) out += ',';
      out += "{\"function\":{\"arguments\":";
      appendJsonString(out, call.arguments);
      out += ",\"name\":";
      appendJsonString(out, call.name);
      out += "},\"id\":";
      appendJsonString(out, call.id);
      out += ",\"type\":\"function\"}";
    }
    out += ']';
  }
  out += '}';
}

// Room for the messages' text and the members around it; escapes are rare enough for
// the rest to fit in the string's own growth.
std::size_t expectedBodyBytes(const std::vector<Message>& messages) {
  constexpr std::size_t kMessageMembers = 64;
  constexpr std::size_t kCallMembers = 64;
  std::size_t bytes = 256;
  for (const Message& message : messages) {
    bytes += kMessageMembers + message.content.size() + message.role.size();
    for (const ToolCall& call : message.toolCalls)
      bytes += kCallMembers + call.arguments.size() + call.name.size() + call.id.size();
  }
  return bytes + bytes / 16;
}

// The message an error answer carries: {"error": "..."}, {"error": {"message": "..."}}
// or {"message": "..."}; an HTML page is reduced to its text, and any other body that
// is not such JSON is shown as it is.
std::string errorMessageFromBody(const std::string& body, const std::string& contentType) {
  if (looksLikeHtml(body, contentType)) return oneLine(textOfHtml(body), kErrorMessageLimit);
  std::string message;
  const json parsed = parseJson(body).value_or(json(json::value_t::discarded));
  if (parsed.is_object()) {
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_string()) {
      message = error->get<std::string>();
    } else if (error != parsed.end() && error->is_object() && error->contains("message") &&
               error->at("message").is_string()) {
      message = error->at("message").get<std::string>();
    } else if (parsed.contains("message") && parsed.at("message").is_string()) {
      message = parsed.at("message").get<std::string>();
    }
  }
  if (message.empty() && !parsed.is_object()) message = body;
  return oneLine(message, kErrorMessageLimit);
}

// "HTTP <status>: <message>"; an answer a proxy on the way made up in the service's
// place says so and names the proxy, its page's words after that.
std::string httpErrorText(std::int64_t status, const std::string& body, const std::string& contentType,
                          const std::string& answeringProxy) {
  const std::string message = errorMessageFromBody(body, contentType);
  std::string text = "HTTP " + std::to_string(status);
  if (!answeringProxy.empty()) {
    text += ": " + answeredStatusText(status, answeringProxy) + ", not the model service";
    return message.empty() ? text : text + ". Its page: " + message;
  }
  if (!message.empty()) text += ": " + message;
  return text;
}

// A successful status whose body held no event: a portal page, a completion that was
// not streamed, or anything else the reader cannot take as an answer.
std::string notAStreamText(std::int64_t status, const std::string& body, const std::string& contentType) {
  std::string start = looksLikeHtml(body, contentType) ? textOfHtml(body) : body;
  start = oneLine(start, kQuotedStartLimit);
  std::string text =
      "The model service's answer (HTTP " + std::to_string(status) + ") is not an event stream";
  if (start.empty()) return text + ": it was empty";
  return text + ". It begins: " + start;
}

// What a failed transfer means to the callers of a chat request.
FailureKind failureKindOf(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::None: return FailureKind::None;
    case HttpFailure::Setup:
    case HttpFailure::Refused: return FailureKind::Setup;
    case HttpFailure::Cancelled: return FailureKind::Stopped;
    case HttpFailure::TimedOut: return FailureKind::TimedOut;
    case HttpFailure::Connect:
    case HttpFailure::Tls:
    case HttpFailure::NotResent: return FailureKind::Unreachable;
    case HttpFailure::Proxy: return FailureKind::Proxy;
    case HttpFailure::Transfer: return FailureKind::Cut;
    case HttpFailure::Undecodable: return FailureKind::Malformed;
    case HttpFailure::TooLarge: return FailureKind::TooLarge;
    case HttpFailure::TooManyRedirects:
    case HttpFailure::Other: return FailureKind::Other;
  }
  return FailureKind::Other;
}

}  // namespace

bool XAIClient::fail(FailureKind kind, std::string text, bool log) {
  failure_ = {kind, std::move(text)};
  if (log) spdlog::error("XAIClient: {}", failure_.text);
  return false;
}

XAIClient::XAIClient(std::string key, std::string url)
    : apiKey(std::move(key)), endpointUrl(std::move(url)) {}

std::string buildRequestBody(const std::vector<Message>& messages, const ChatOptions& options,
                             const std::vector<nlohmann::json>& tools) {
  // Written as text in one pass, members in alphabetical order: a long conversation is
  // neither copied into a document nor grown piece by piece. The tool schemas are
  // written where they stand, after every other member.
  std::string text;
  text.reserve(expectedBodyBytes(messages));
  text += "{\"max_tokens\":";
  appendJsonNumber(text, options.maxTokens);
  text += ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) text += ',';
    appendMessageJson(text, messages[i]);
  }
  text += "],\"model\":";
  appendJsonString(text, options.model);
  text += options.stream ? ",\"stream\":true,\"stream_options\":{\"include_usage\":true}" : ",\"stream\":false";
  if (!tools.empty()) {
    text += R"(,"tool_choice":"auto","tools":[)";
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) text += ',';
      text += tools[i].dump();
    }
    text += ']';
  }
  text += '}';
  return text;
}

bool looksLikeAccessToken(std::string_view key) {
  const std::size_t first = key.find('.');
  if (first == std::string_view::npos || first == 0) return false;
  const std::size_t second = key.find('.', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  return key.find('.', second + 1) == std::string_view::npos;
}

std::string credentialHeader(std::string_view endpointUrl, std::string_view key) {
  if (endpointUrl.find(kPlatformChatRoute) != std::string_view::npos && !looksLikeAccessToken(key)) {
    return "X-Agent-Key: " + std::string(key);
  }
  return "Authorization: Bearer " + std::string(key);
}

bool XAIClient::chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                           const std::vector<nlohmann::json>& tools, const StreamCallbacks& callbacks) {
  failure_ = {};
  lastEnd = {};
  if (apiKey.empty()) {
    // The fixes, as the command line names them, and the key field of the web page.
    return fail(FailureKind::Setup, std::string(kNoApiKeyText) + ", or enter an xAI API key in Settings", false);
  }
  // A key that could end the header line would let its text add headers of its own.
  if (!isSafeHeaderValue(apiKey)) return fail(FailureKind::Setup, "API key holds a line break or NUL character", false);

  HttpRequest request;
  try {
    request.body = buildRequestBody(messages, options, tools);
  } catch (const std::exception& e) {
    return fail(FailureKind::Setup, e.what(), false);
  }
  request.method = "POST";
  request.url = endpointUrl;
  request.headers = {"Content-Type: application/json", credentialHeader(endpointUrl, apiKey)};
  request.timeoutSeconds = kChatTimeoutSeconds;
  request.followRedirects = false;
  request.cancelFlag = options.cancelFlag;
  const std::size_t answerBound = answerByteBound(options.maxTokens);
  request.maxBodyBytes = answerBound * kStreamBytesPerAnswerByte;

  ChatStreamReader reader(callbacks, answerBound);
  std::string bodyStart;  // the first bytes, to read an error answer's message from
  std::string callbackFailure;
  bool refused = false;
  const std::atomic<bool>* cancelFlag = options.cancelFlag;
  const auto cancelRequested = [cancelFlag] { return cancelFlag && cancelFlag->load(); };

  // An error answer is no stream: its start is all that is read of it.
  bool errorAnswer = false;
  bool errorStartRead = false;
  request.onBodyStart = [&](std::int64_t status, const std::string&) { errorAnswer = !isSuccessStatus(status); };
  request.onData = [&](std::string_view bytes) {
    if (cancelRequested()) return false;
    if (bodyStart.size() < kErrorBodyLimit) {
      bodyStart.append(bytes.substr(0, kErrorBodyLimit - bodyStart.size()));
    }
    if (errorAnswer) {
      errorStartRead = bodyStart.size() >= kErrorBodyLimit;
      return !errorStartRead;
    }
    // A throwing callback must not unwind through the HTTP library: note it and stop the transfer.
    try {
      if (!reader.feed(bytes)) {
        refused = true;
        return false;
      }
    } catch (const std::exception& e) {
      callbackFailure = std::string("stream callback failed: ") + e.what();
      return false;
    } catch (...) {
      callbackFailure = "stream callback failed";
      return false;
    }
    return true;
  };

  HttpResponse response = httpPerform(request);
  if (errorStartRead) {
    // Stopped here, after the head and enough of the body: the answer as it came.
    response.status = response.headStatus;
    response.error.clear();
    response.cancelled = false;
  }

  if (!callbackFailure.empty()) return fail(FailureKind::Other, callbackFailure);
  // Every refusal of the reader is one of the answer's bounds.
  if (refused) return fail(FailureKind::TooLarge, reader.refusal());
  if (response.cancelled && cancelRequested()) return fail(FailureKind::Stopped, "Cancelled", false);
  if (!response.error.empty()) return fail(failureKindOf(response.failure), response.error);
  if (!response.ok()) {
    // A wrong key or an exhausted balance is a failed request, not an empty answer.
    const FailureKind kind = response.answeringProxy.empty() ? FailureKind::Refused : FailureKind::Proxy;
    return fail(kind, httpErrorText(response.status, bodyStart, response.contentType, response.answeringProxy));
  }
  try {
    reader.finish();
    lastEnd = reader.end();
  } catch (const std::exception& e) {
    return fail(FailureKind::Other, std::string("stream callback failed: ") + e.what());
  }
  if (!reader.sawEvent()) {
    return fail(FailureKind::Malformed, notAStreamText(response.status, bodyStart, response.contentType));
  }
  return true;
}

bool XAIClient::chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                           const StreamCallbacks& callbacks) {
  return chatStream(messages, options, {}, callbacks);
}

}  // namespace deze
