// read_url (fetch, strip markup, cut) and the live web and X search through xAI's
// Responses interface.
#include <algorithm>
#include <string_view>

#include "executor/HttpHelpers.h"
#include "executor/PageCharset.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolResultBound.h"
#include "executor/ToolStop.h"
#include "net/HttpClient.h"
#include "text/AsciiText.h"
#include "text/Utf8.h"

namespace deze {
namespace {

constexpr int kDefaultMaxBytes = 8000;
constexpr int kDefaultNumResults = 8;
constexpr long kLiveSearchTimeoutSeconds = 180;
constexpr std::size_t kMaxDetailBytes = 800;
constexpr const char* kDefaultSearchModel = "deze-4-fast-non-reasoning";
constexpr const char* kTruncationMarker = "... (truncated)";
// The most page text one read_url answer holds: what one tool answer can bring to the
// model, less room for the other members and for characters JSON writes longer.
constexpr std::size_t kMostAnswerTextBytes = kMaxToolResultBytes - 4096;
// How much of a page read_url takes in: a multiple of max_bytes, since markup and
// scripts take up most of a page, within fixed floor and ceiling. Past it the transfer
// is stopped, so a huge page costs bounded memory and time.
constexpr std::size_t kPageBytesPerAnswerByte = 16;
constexpr std::size_t kMinPageBytes = 4u << 20;
constexpr std::size_t kMaxPageBytes = 32u << 20;

// The text of a page as it arrives: tags and the content of script and style elements
// dropped (one flag serves both elements, so a closing tag of either ends the skipping;
// entities stay as they are), tabs and line ends turned into spaces and runs of spaces
// shrunk to one (nothing trimmed). Only the text an answer can use is kept: its first
// `keep` bytes, and whether more followed, so a page costs memory by the answer's
// budget rather than by its own size.
class PageText {
 public:
  // `expected` bounds what the text can grow to (the page bytes that will be read): its
  // room is set aside once instead of doubling on the way.
  PageText(std::size_t keep, std::size_t expected) : keep_(keep) { text_.reserve(std::min(keep, expected)); }

  // Takes the next bytes of the page; false once the kept text is full (the rest of the
  // page could only be cut away).
  bool feed(std::string_view bytes) {
    if (carry_.empty()) return scan(bytes, false);
    // A '<' at the end of the last piece: its look-ahead continues here.
    std::string joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    return scan(joined, false);
  }

  // The end of the page: a '<' near it looks at the bytes that are left.
  void finish() {
    std::string rest = std::move(carry_);
    carry_.clear();
    scan(rest, true);
  }

  std::string& text() { return text_; }

 private:
  static constexpr std::size_t kLookahead = 10;

  bool scan(std::string_view data, bool atEnd) {
    for (std::size_t i = 0; i < data.size() && !full_; ++i) {
      const char c = data[i];
      if (c == '<') {
        if (!atEnd && data.size() - i < kLookahead) {
          carry_.assign(data.substr(i));
          return true;
        }
        insideTag_ = true;
        const std::string_view lookahead = data.substr(i, kLookahead);
        if (startsWithNoCase(lookahead, "<script") || startsWithNoCase(lookahead, "<style")) {
          skipping_ = true;
        } else if (startsWithNoCase(lookahead, "</script") || startsWithNoCase(lookahead, "</style")) {
          skipping_ = false;
        }
      } else if (c == '>') {
        insideTag_ = false;
      } else if (!insideTag_ && !skipping_) {
        keep(c);
      }
    }
    return !full_;
  }

  void keep(char c) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    if (c == ' ' && !text_.empty() && text_.back() == ' ') return;
    if (text_.size() == keep_) {
      full_ = true;
      return;
    }
    text_.push_back(c);
  }

  std::size_t keep_;
  std::string text_;
  std::string carry_;  // from a '<' whose look-ahead lies in the next piece
  bool insideTag_ = false;
  bool skipping_ = false;
  bool full_ = false;  // text went on past `keep_`
};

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
    // Where no answer of xAI's came, what stood in the way says more than any body.
    const std::string cause = failureCauseOf(result);
    return jsonAnswer({{"detail", cause.empty() ? errorDetail(result.body) : cause},
                       {"error", "xAI Responses API HTTP " + std::to_string(result.status)}});
  }

  try {
    const nlohmann::json root = parseOutsideJson(result.body);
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
  } catch (const std::exception& e) {
    return jsonAnswer({{"error", std::string("Failed to parse Responses JSON: ") + e.what()}});
  }
}

std::string liveSearch(ToolExecutor& executor, const handlers::Args& args, const std::string& toolType) {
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

// How much text read_url keeps for an answer of at most `maxBytes` bytes: a few bytes
// more, so that a text going on past the budget is seen to, and the character at the
// cut is whole. Bytes that are no UTF-8 only grow when replaced, so the cut of the
// cleaned text falls inside what was kept.
std::size_t keptTextBytes(std::size_t maxBytes) { return maxBytes + 8; }

struct FetchedPage {
  HttpResponse response;
  std::string text;        // the page's text, at most keptTextBytes
  bool enough = false;     // the text filled what is kept; the transfer was stopped there
  bool cut = false;        // the page went on past the byte limit; the transfer was stopped there
  std::size_t limit = 0;   // that byte limit
  std::string unreadable;  // why the page could not be read as text, when it could not
};

// GET of `url` (30 s, redirects followed, no credentials), turned into text as it
// arrives: a Content-Encoding the server sent (asked for or not) is decoded, then the
// page's character set. At most `limit` bytes of the page are read, counted after the
// Content-Encoding's decoding, so a compressed page takes no more than a plain one.
FetchedPage fetchPageText(const std::string& url, std::size_t maxBytes, const std::atomic<bool>* stopFlag) {
  FetchedPage page;
  page.limit = pageByteLimit(maxBytes);
  PageText text(keptTextBytes(maxBytes), page.limit);
  PageDecoder decoder;
  std::string decoded;
  HttpRequest request = followingGetRequest(url, kHttpGetTimeoutSeconds, stopFlag);
  request.decodeContent = true;
  request.maxBodyBytes = page.limit;
  request.onBodyStart = [&](std::int64_t, const std::string& contentType) { decoder.start(contentType); };
  request.onData = [&](std::string_view bytes) {
    if (stopRequested(stopFlag)) return false;
    decoded.clear();
    if (!decoder.feed(bytes, decoded)) return false;
    if (text.feed(decoded)) return true;
    page.enough = true;
    return false;
  };
  page.response = httpPerform(request);
  page.cut = page.response.failure == HttpFailure::TooLarge;
  if (!page.enough && decoder.refusal().empty()) {
    decoded.clear();
    if (decoder.finish(decoded) && text.feed(decoded)) text.finish();
  }
  if (page.response.failure == HttpFailure::Undecodable) {
    page.unreadable = "its Content-Encoding could not be decoded";
  } else if (!decoder.refusal().empty()) {
    page.unreadable = decoder.refusal();
  }
  page.text = std::move(text.text());
  return page;
}

// Why a page could not be read: the status, and who sent it or what kept an answer
// from coming at all.
std::string fetchFailure(std::int64_t status, const HttpResponse& response) {
  HttpResult result = response.result();
  result.status = status;
  const std::string cause = failureCauseOf(result);
  return "HTTP " + std::to_string(status) + ": failed to fetch URL" + (cause.empty() ? "" : ": " + cause);
}

}  // namespace

namespace handlers {

std::string readUrlTool(ToolExecutor& executor, const Args& args) {
  const std::string url = getStringArg(args, "url", "");
  // No more text is decoded than one answer can bring to the model, whatever was asked.
  const std::size_t maxBytes = std::min(
      static_cast<std::size_t>(std::max(0, getIntArg(args, "max_bytes", kDefaultMaxBytes))), kMostAnswerTextBytes);
  if (url.empty()) return fixedError("url required");

  // Only http and https are spoken, also on redirects: any other scheme is status 0.
  FetchedPage page = fetchPageText(url, maxBytes, executor.stopFlag);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  // A page stopped early is no complete answer, but its head arrived: an error page
  // stays an error however long it is.
  const bool stoppedEarly = page.cut || page.enough;
  const std::int64_t status = stoppedEarly || !page.unreadable.empty() ? page.response.headStatus
                                                                      : page.response.status;
  if (!isSuccessStatus(status)) return fixedError(fetchFailure(status, page.response));
  if (!page.unreadable.empty()) return fixedError("The page could not be read as text: " + page.unreadable);

  // A page read as UTF-8 that holds other bytes keeps its text readable instead of failing the answer.
  std::string content = sanitizeUtf8(page.text);
  page.text = std::string();
  if (content.size() > maxBytes) {
    content.resize(utf8SafeLength(content, maxBytes));
    content += kTruncationMarker;
  }
  const std::size_t bytes = content.size();
  nlohmann::json answer = {{"bytes", bytes}, {"content", std::move(content)}, {"url", url}};
  if (page.cut) {
    answer["page_cut"] = "the page is longer than " + std::to_string(page.limit) +
                         " bytes: only its first " + std::to_string(page.limit) + " bytes were read";
  }
  return jsonAnswer(answer);
}

std::string webSearchTool(ToolExecutor& executor, const Args& args) {
  return liveSearch(executor, args, "web_search");
}

std::string xSearchTool(ToolExecutor& executor, const Args& args) {
  return liveSearch(executor, args, "x_search");
}

}  // namespace handlers
}  // namespace deze
