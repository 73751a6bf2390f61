// read_url (fetch, strip markup, cut) and the live web and X search through xAI's
// Responses interface.
#include <algorithm>
#include <string_view>

#include "core/AsciiText.h"
#include "core/HttpClient.h"
#include "core/Utf8.h"
#include "executor/HttpHelpers.h"
#include "executor/StopFlag.h"
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze {
namespace {

constexpr int kDefaultMaxBytes = 8000;
constexpr int kDefaultNumResults = 8;
constexpr long kLiveSearchTimeoutSeconds = 180;
constexpr std::size_t kMaxDetailBytes = 800;
constexpr const char* kDefaultSearchModel = "deze-4-fast-non-reasoning";
constexpr const char* kTruncationMarker = "... (truncated)";
// How much of a page read_url takes in: a multiple of max_bytes, since markup and
// scripts take up most of a page, within fixed floor and ceiling. Past it the transfer
// is stopped, so a huge page costs bounded memory and time.
constexpr std::size_t kPageBytesPerAnswerByte = 16;
constexpr std::size_t kMinPageBytes = 4u << 20;
constexpr std::size_t kMaxPageBytes = 32u << 20;

// Drops tags and the content of script and style elements. One flag serves both
// elements, so a closing tag of either ends the skipping; entities stay as they are.
std::string stripMarkup(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool insideTag = false;
  bool skipping = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<') {
      insideTag = true;
      const std::string_view lookahead = html.substr(i, 10);
      if (startsWithNoCase(lookahead, "<script") || startsWithNoCase(lookahead, "<style")) {
        skipping = true;
      } else if (startsWithNoCase(lookahead, "</script") ||
                 startsWithNoCase(lookahead, "</style")) {
        skipping = false;
      }
    } else if (c == '>') {
      insideTag = false;
    } else if (!insideTag && !skipping) {
      text.push_back(c);
    }
  }
  return text;
}

// Tabs and line ends become spaces; runs of spaces shrink to one. Nothing is trimmed.
std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// The first `maxBytes` bytes on a character boundary plus `marker` when the text is longer.
std::string cutWithMarker(const std::string& text, std::size_t maxBytes, const char* marker) {
  if (text.size() <= maxBytes) return text;
  return utf8Prefix(text, maxBytes) + marker;
}

// An error body from the service, fit to be shown: cut at 800 bytes, not-UTF-8 bytes replaced.
std::string errorDetail(const std::string& body) {
  return sanitizeUtf8(cutWithMarker(body, kMaxDetailBytes, "..."));
}

std::string liveSearchInput(const std::string& query, int maxSources) {
  return "Use the provided search tool to gather current information. Answer concisely (short paragraphs or "
         "bullets). When helpful, mention up to " +
         std::to_string(std::max(1, maxSources)) + " distinct sources or findings.\n\n" + query;
}

// The concatenated "output_text" parts of the answer's "message" items. Throws the
// JSON library's error for an item or content part that is not an object.
std::string summaryOf(const nlohmann::json& root) {
  std::string summary;
  if (!root.is_object()) return summary;
  const auto output = root.find("output");
  if (output == root.end() || !output->is_array()) return summary;
  for (const auto& item : *output) {
    if (item.value("type", nlohmann::json()) != "message") continue;
    const nlohmann::json content = item.value("content", nlohmann::json());
    if (!content.is_array()) continue;
    for (const auto& part : content) {
      if (part.value("type", nlohmann::json()) != "output_text") continue;
      const nlohmann::json text = part.value("text", nlohmann::json());
      if (text.is_string()) summary += text.get<std::string>();
    }
  }
  return summary;
}

std::string runXaiLiveSearch(const std::string& apiKey, const std::string& model, const std::string& query,
                             const std::string& toolType, int maxSources, const std::atomic<bool>* stopFlag) {
  if (apiKey.empty()) return fixedError("No API key: set XAI_API_KEY or run quorvexai --set-api-key");

  const nlohmann::json request = {
      {"include", nlohmann::json::array({"no_inline_citations"})},
      {"input", nlohmann::json::array({{{"content", liveSearchInput(query, maxSources)}, {"role", "user"}}})},
      {"model", model.empty() ? kDefaultSearchModel : model},
      {"tools", nlohmann::json::array({{{"type", toolType}}})},
  };
  const HttpResult result = httpPostJsonTimeout(xaiBaseUrl() + "/v1/responses", jsonAnswer(request), apiKey,
                                                kLiveSearchTimeoutSeconds, stopFlag);
  if (stopRequested(stopFlag)) return stoppedAnswer();
  if (!isSuccessStatus(result.status)) {
    return jsonAnswer({{"detail", errorDetail(result.body)},
                       {"error", "xAI Responses API HTTP " + std::to_string(result.status)}});
  }

  try {
    const nlohmann::json root = nlohmann::json::parse(result.body);
    nlohmann::json citations = nlohmann::json::array();
    if (root.is_object() && root.contains("citations")) citations = root["citations"];
    nlohmann::json results = nlohmann::json::array();
    if (citations.is_array()) {
      for (const auto& citation : citations) {
        if (!citation.is_string()) continue;
        results.push_back({{"snippet", ""}, {"title", citation}, {"url", citation}});
      }
    }
    return jsonAnswer({{"citations", citations},
                       {"provider", "xai"},
                       {"results", results},
                       {"summary", summaryOf(root)},
                       {"tool", toolType}});
  } catch (const nlohmann::json::exception& e) {
    return jsonAnswer({{"error", std::string("Failed to parse Responses JSON: ") + e.what()}});
  }
}

std::string liveSearch(ToolExecutor& executor, const branches::Args& args, const std::string& toolType) {
  const std::string query = getStringArg(args, "query", "");
  const int numResults = getIntArg(args, "num_results", kDefaultNumResults);
  if (query.empty()) return fixedError("query required");
  return runXaiLiveSearch(resolvedXaiApiKey(), executor.model, query, toolType, numResults,
                          executor.stopFlag);
}

std::size_t pageByteLimit(std::size_t maxAnswerBytes) {
  const std::size_t wanted = maxAnswerBytes > kMaxPageBytes / kPageBytesPerAnswerByte
                                 ? kMaxPageBytes
                                 : maxAnswerBytes * kPageBytesPerAnswerByte;
  return std::clamp(wanted, kMinPageBytes, kMaxPageBytes);
}

struct FetchedPage {
  HttpResponse response;
  std::string body;  // at most the limit
  bool cut = false;  // the page went on past the limit; the transfer was stopped there
};

// GET of `url` (30 s, redirects followed, no credentials) keeping at most `limit` bytes
// of the body.
FetchedPage fetchPage(const std::string& url, std::size_t limit, const std::atomic<bool>* stopFlag) {
  FetchedPage page;
  HttpRequest request = followingGetRequest(url, kHttpGetTimeoutSeconds, stopFlag);
  request.onData = [&](std::string_view bytes) {
    if (stopRequested(stopFlag)) return false;
    const std::size_t room = limit - page.body.size();
    page.body.append(bytes.substr(0, room));
    if (bytes.size() <= room) return true;
    page.cut = true;
    return false;
  };
  page.response = httpPerform(request);
  return page;
}

}  // namespace

namespace branches {

std::string readUrlTool(ToolExecutor& executor, const Args& args) {
  const std::string url = getStringArg(args, "url", "");
  const std::size_t maxBytes =
      static_cast<std::size_t>(std::max(0, getIntArg(args, "max_bytes", kDefaultMaxBytes)));
  if (url.empty()) return fixedError("url required");

  // Only http and https are spoken, also on redirects: any other scheme is status 0.
  const std::size_t limit = pageByteLimit(maxBytes);
  const FetchedPage page = fetchPage(url, limit, executor.stopFlag);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  // A page stopped at the limit is no complete answer, but its head arrived: an error
  // page stays an error however long it is.
  const std::int64_t status = page.cut ? page.response.headStatus : page.response.status;
  if (!isSuccessStatus(status)) return fixedError("HTTP " + std::to_string(status) + ": failed to fetch URL");

  // Pages in other character sets keep their text readable instead of failing the answer.
  const std::string text = sanitizeUtf8(collapseWhitespace(stripMarkup(page.body)));
  const std::string content = cutWithMarker(text, maxBytes, kTruncationMarker);
  nlohmann::json answer = {{"bytes", content.size()}, {"content", content}, {"url", url}};
  if (page.cut) {
    answer["page_cut"] = "the page is longer than " + std::to_string(limit) +
                         " bytes: only its first " + std::to_string(limit) + " bytes were read";
  }
  return jsonAnswer(answer);
}

std::string webSearchTool(ToolExecutor& executor, const Args& args) {
  return liveSearch(executor, args, "web_search");
}

std::string xSearchTool(ToolExecutor& executor, const Args& args) {
  return liveSearch(executor, args, "x_search");
}

}  // namespace branches
}  // namespace deze
