/*
 * Tests the web tools read_url, web_search and x_search, and the HTTP helpers beneath them,
 * against local fake servers. The fixture isolates HOME in the temp folder, starts a FakeXaiServer
 * wrapped by FakeXaiSearch, points XAI_BASE_URL at it and builds a Question-mode executor. Most
 * tests call the handlers directly; the last goes through execute. Pages are served with servePage
 * and search replies set with answerSearch. Afterwards the requests the server recorded are
 * checked: method, headers, body and the tool-request mark. Key lookup order, stops and read
 * limits are covered as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "credentials/ApiKeyStorage.h"
#include "executor/HttpHelpers.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "net/ToolRequestMark.h"
#include "support/FakeHttpServer.h"
#include "support/FakeXaiSearch.h"
#include "support/FakeXaiServer.h"
#include "support/IsolatedHome.h"
#include "support/NoAnswerPeers.h"
#include "support/StopAfter.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using nlohmann::json;
using test::EnvGuard;
using test::FakeReply;
using test::FakeXaiSearch;
using test::FakeXaiServer;

// Each test: HOME is a fresh folder, no key anywhere, xAI is the fake.
class WebToolsTest : public test::TempDirTest {
 protected:
  // Members are built in declaration order: env, then server, then search, which takes server,
  // then executor. So HOME is isolated before anything else starts.
  WebToolsTest() : search(server), executor(tmp.path(), Mode::Question, nullptr) {
    // The fake's address is known only once server is running, so the variable is set in the body.
    env.set("XAI_BASE_URL", server.baseUrl());
  }
  std::string readUrl(const nlohmann::json& arguments) { return handlers::readUrlTool(executor, arguments); }
  std::string webSearch(const nlohmann::json& arguments) { return handlers::webSearchTool(executor, arguments); }
  std::string xSearch(const nlohmann::json& arguments) { return handlers::xSearchTool(executor, arguments); }
  // env is rooted at tmp, so this writes the settings file that key resolution reads from the home
  // folder.
  void saveSettings(const std::string& text) const { tmp.write(".reveruroz/settings.json", text); }

  test::IsolatedHome env{tmp.path()};
  FakeXaiServer server;
  FakeXaiSearch search;
  ToolExecutor executor;
};

// Builds the expected read_url success as compact JSON with keys in sorted order. bytes is the
// size of content after any cut, suffix included.
std::string urlAnswer(const std::string& content, const std::string& url) {
  return nlohmann::json({{"bytes", content.size()}, {"content", content}, {"url", url}}).dump();
}

TEST_F(WebToolsTest, ReadUrlStripsMarkupAndCollapsesWhitespace) {
  // Tags vanish, along with everything inside script and style. A bare "<" opens a tag that runs
  // to the next ">", so "< b and c >" disappears. Runs of whitespace collapse to one space, even
  // at the ends. Entities stay as they are.
  const std::pair<const char*, const char*> pages[] = {
      {"<html><SCRIPT type=\"x\">var a = '<b>';</SCRIPT><p>a</p>  \n<p>b</p></html>", "a b"},
      {"<style>p { color: red }</style>text", "text"},
      {"<script>one</style>two", "two"},  // one flag for both elements
      {"if a < b and c > d then", "if a d then"},
      {"Tom &amp; Jerry", "Tom &amp; Jerry"},
      {"\tlead\r\n\r\nend ", " lead end "},
      {"<!-- note --><!DOCTYPE html>x", "x"},
      {"no markup", "no markup"},
  };
  for (const auto& [html, text] : pages) {
    const std::string url = search.servePage("/page", html);
    EXPECT_EQ(readUrl({{"url", url}}), urlAnswer(text, url)) << html;
  }
  // The page arrives in pieces that split a tag's name and a run of spaces.
  FakeReply pieces = FakeReply::stream({"a <scr", "ipt>hidden</scr", "ipt> ", " b<", "/p>"}, "text/html");
  // The 20 ms gap makes each piece likely to arrive on its own read.
  pieces.chunkDelay = std::chrono::milliseconds(20);
  const std::string url = search.servePage("/pieces", pieces);
  EXPECT_EQ(readUrl({{"url", url}}), urlAnswer("a b", url));
}

TEST_F(WebToolsTest, ReadUrlCutsOnCharacterBoundaries) {
  const std::string forty(40, 'x');
  const std::string accents = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte characters
  struct Case {
    std::string page;
    nlohmann::json maxBytes;
    std::string content;
  };
  // content is cut at max_bytes and "... (truncated)" is added. Zero and negative values keep
  // nothing. 39.9 truncates to 39. 2^40 exceeds the page. A string is ignored and the default 8000
  // applies. With accents and a limit of 3, the cut backs off to the character boundary at 2
  // bytes; a limit of 1 keeps none.
  const Case cases[] = {
      {forty, 10, std::string(10, 'x') + "... (truncated)"},
      {forty, 0, "... (truncated)"},
      {forty, -5, "... (truncated)"},
      {forty, 40, forty},
      {forty, 39.9, std::string(39, 'x') + "... (truncated)"},
      {forty, 1099511627776.0, forty},
      {forty, "10", forty},  // not a number: the default 8000
      {accents, 3, "\xC3\xA9... (truncated)"},
      {accents, 1, "... (truncated)"},
      {std::string(9000, 'y'), nullptr, std::string(8000, 'y') + "... (truncated)"},
  };
  for (const auto& c : cases) {
    const std::string url = search.servePage("/cut", c.page);
    nlohmann::json arguments = {{"url", url}};
    // A null row means no max_bytes is sent, so the default applies.
    if (!c.maxBytes.is_null()) arguments["max_bytes"] = c.maxBytes;
    const auto answer = nlohmann::json::parse(readUrl(arguments));
    EXPECT_EQ(answer["content"], c.content) << c.maxBytes;
    // bytes counts the 15-byte suffix too, for example 10 + 15 = 25.
    EXPECT_EQ(answer["bytes"], c.content.size()) << c.maxBytes;
  }
}

TEST_F(WebToolsTest, ReadUrlRepairsTextThatIsNotUtf8) {
  const std::string url = search.servePage("/latin1", FakeReply::text(200, "caf\xE9 au lait", "text/html"));
  // The lone invalid byte is replaced by the three-byte UTF-8 replacement character; the rest of
  // the text is kept.
  EXPECT_EQ(readUrl({{"url", url}}), urlAnswer("caf\xEF\xBF\xBD au lait", url));
}

TEST_F(WebToolsTest, ReadUrlFollowsHttpRedirects) {
  const std::string target = search.servePage("/target", "<b>arrived</b>");
  const std::string start = search.servePage("/start", FakeReply::redirect(target));
  // The answer names the starting URL, not the one the redirect led to.
  EXPECT_EQ(readUrl({{"url", start}}), urlAnswer("arrived", start));
  EXPECT_FALSE(server.requestsTo("/target").at(0).hasHeader("Authorization"));
}

TEST_F(WebToolsTest, ReadUrlFailures) {
  const std::string missing = search.servePage("/missing", FakeReply::text(404, "<p>gone</p>"));
  const std::string toFile = search.servePage("/to-file", FakeReply::redirect("file:///etc/passwd"));
  // unusedPort gives a port with no listener, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort()) + "/";
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nlohmann::json::object(), R"({"error": "url required"})"},
      {{{"url", ""}}, R"({"error": "url required"})"},
      {{{"url", 7}}, R"({"error": "url required"})"},
      {{{"url", missing}}, R"({"error": "HTTP 404: failed to fetch URL"})"},
  };
  // A missing, empty or non-string url is refused before any request. A 404 reports its status
  // with no further cause.
  for (const auto& [arguments, answer] : cases) EXPECT_EQ(readUrl(arguments), answer) << arguments;
  // No answer at all: the message goes on with why.
  for (const std::string& url : {refused, std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"), toFile}) {
    const std::string error = json::parse(readUrl({{"url", url}})).value("error", "");
    EXPECT_EQ(error.rfind("HTTP 0: failed to fetch URL: ", 0), 0u) << url << ": " << error;
    EXPECT_GT(error.size(), std::string("HTTP 0: failed to fetch URL: ").size()) << url;
  }
}

// Where no answer came, each tool keeps its own words and adds the transport's cause:
// a refused connection, a certificate not accepted, a connection closed unanswered.
TEST_F(WebToolsTest, FailuresWithoutAnswerSayWhy) {
  const test::NoAnswerPeers peers(tmp.file("peers"));
  // TLS peers are checked against the CA file of NoAnswerPeers. Each peer supplies its label, base
  // URL and expected cause.
  env.set("SSL_CERT_FILE", peers.caFile());
  // A key is set so web_search gets past its key check and actually connects.
  env.set("XAI_API_KEY", "k");
  for (const auto& peer : peers.peers()) {
    SCOPED_TRACE(peer.label);
    const std::string fetchError = json::parse(readUrl({{"url", peer.baseUrl + "/page"}})).value("error", "");
    EXPECT_EQ(fetchError.rfind("HTTP 0: failed to fetch URL: " + peer.cause, 0), 0u) << fetchError;

    // The search base URL is moved to each peer. web_search keeps its own error text and puts the
    // cause at the start of detail.
    env.set("XAI_BASE_URL", peer.baseUrl);
    const json searched = json::parse(webSearch({{"query", "q"}}));
    EXPECT_EQ(searched["error"], "xAI Responses API HTTP 0");
    EXPECT_EQ(searched.value("detail", "").rfind(peer.cause, 0), 0u) << searched;
  }
}

// An error page is an error whether or not it is longer than what read_url takes in.
TEST_F(WebToolsTest, ReadUrlChecksTheStatusOfAPageCutAtItsLimit) {
  struct Case {
    int status;
    std::size_t bytes;
    const char* error;  // nullptr: the page is read
  };
  // 5u << 20 is 5 MiB, beyond the 4194304-byte page limit seen below. The status must still
  // decide, even when reading stopped at the limit. An unclosed script gives a 200 page no text,
  // so content is empty and page_cut is set.
  const Case cases[] = {
      {404, 5u << 20, R"({"error": "HTTP 404: failed to fetch URL"})"},
      {404, 1000, R"({"error": "HTTP 404: failed to fetch URL"})"},
      {503, 5u << 20, R"({"error": "HTTP 503: failed to fetch URL"})"},
      {200, 5u << 20, nullptr},
  };
  // The pages read: markup with no text in it, so that the limit, not the answer's
  // budget, ends the reading.
  int index = 0;
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.status) + " of " + std::to_string(c.bytes) + " bytes";
    const std::string url = search.servePage("/page" + std::to_string(index++),
                                             FakeReply::text(c.status, "<script>" + std::string(c.bytes, 'x'), "text/html"));
    const std::string answer = readUrl({{"url", url}, {"max_bytes", 100}});
    if (c.error) {
      EXPECT_EQ(answer, c.error) << label;
    } else {
      const json page = json::parse(answer);
      EXPECT_EQ(page["content"], "") << label;
      EXPECT_TRUE(page.contains("page_cut")) << label;
    }
  }
}

// A stop ends the tool within about a second however long the other side would take.
constexpr std::chrono::milliseconds kStopWithin{1500};

TEST_F(WebToolsTest, AStopEndsAStalledTransfer) {
  // The stalled reply waits 25 seconds before answering. The dripping one sends 1000 chunks at 200
  // ms each, about 200 seconds in all.
  FakeReply stalled = FakeReply::text(200, "<p>late</p>", "text/html");
  stalled.delay = std::chrono::seconds(25);
  const std::string page = search.servePage("/stalled", stalled);
  FakeReply dripping = FakeReply::stream({"<p>drip</p>"}, "text/html");
  dripping.repeatChunks = 1000;
  dripping.chunkDelay = std::chrono::milliseconds(200);
  const std::string slowPage = search.servePage("/dripping", dripping);
  // The search reply stalls too, so web_search hangs until the stop.
  search.answerSearch(stalled);
  env.set("XAI_API_KEY", "k");

  const std::vector<std::pair<std::string, std::function<std::string()>>> calls = {
      {"read_url of a page that never starts", [&] { return readUrl({{"url", page}}); }},
      {"read_url of a page that never ends", [&] { return readUrl({{"url", slowPage}}); }},
      {"web_search", [&] { return webSearch({{"query", "q"}}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // StopAfter raises its flag 300 ms in. The call must then return stoppedAnswer, no later than
    // kStopWithin after the raise.
    test::StopAfter stop(std::chrono::milliseconds(300));
    // The executor reads the stop through this pointer to the test's flag.
    executor.stopFlag = &stop.flag;
    EXPECT_EQ(call(), stoppedAnswer());
    EXPECT_LT(stop.sinceRaised(), kStopWithin);
  }
  // stop is destroyed at the end of each round, so the pointer is cleared before the executor
  // outlives it.
  executor.stopFlag = nullptr;
}

TEST_F(WebToolsTest, ReadUrlStopsReadingAHugePage) {
  // 400 MiB of text, streamed from 1 MiB: reading stops once the answer's text is
  // complete, which a longer read could not change, so nothing is said of a cut.
  FakeReply huge = FakeReply::stream({"<p>" + std::string((1u << 20) - 7, 'w') + "</p>"}, "text/html");
  huge.repeatChunks = 400;
  const std::string url = search.servePage("/huge", huge);
  const auto start = std::chrono::steady_clock::now();
  const json answer = json::parse(readUrl({{"url", url}, {"max_bytes", 100}}));
  // Ten seconds is far less than reading 400 MiB would take, which shows the reading stopped
  // early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(answer["content"], std::string(100, 'w') + "... (truncated)");
  // 100 bytes of text plus the 15-byte suffix.
  EXPECT_EQ(answer["bytes"], 115);
  EXPECT_FALSE(answer.contains("page_cut"));

  // 400 MiB of a script: no text comes of it, and reading stops at the page limit.
  FakeReply script = FakeReply::stream({"<script>" + std::string((1u << 20) - 8, 's')}, "text/html");
  script.repeatChunks = 400;
  const std::string scriptUrl = search.servePage("/script", script);
  const json scripted = json::parse(readUrl({{"url", scriptUrl}, {"max_bytes", 100}}));
  EXPECT_EQ(scripted["content"], "");
  EXPECT_EQ(scripted["page_cut"],
            "the page is longer than 4194304 bytes: only its first 4194304 bytes were read");

  // A page within the bound is read whole and says nothing of a cut.
  FakeReply small = FakeReply::stream({"<p>" + std::string(1000, 's') + "</p>"}, "text/html");
  small.repeatChunks = 3;
  const json whole = json::parse(readUrl({{"url", search.servePage("/small", small)}, {"max_bytes", 100000}}));
  EXPECT_EQ(whole["bytes"], 3000);
  EXPECT_FALSE(whole.contains("page_cut"));
}

TEST_F(WebToolsTest, SearchSendsTheResponsesRequest) {
  env.set("XAI_API_KEY", "env-key");
  search.answerSearch(FakeXaiSearch::answer({"ok"}, nullptr));
  struct Case {
    const char* tool;
    std::string model;
    nlohmann::json numResults;
    const char* sentModel;
    const char* sources;
  };
  // An empty model sends the default model. A missing num_results gives 8, values under 1 (0 and
  // -4) clamp to 1, and 3 passes through. That number appears in the prompt, and the tools entry's
  // type is the tool's name.
  const Case cases[] = {
      {"web_search", "", nullptr, "deze-4-fast-non-reasoning", "8"},
      {"x_search", "deze-custom", 3, "deze-custom", "3"},
      {"web_search", "", 0, "deze-4-fast-non-reasoning", "1"},
      {"x_search", "", -4, "deze-4-fast-non-reasoning", "1"},
  };
  for (const auto& c : cases) {
    // The log is cleared each round so that searchRequests holds only this case's request.
    server.clearRequests();
    executor.model = c.model;
    nlohmann::json arguments = {{"query", "latest news"}};
    if (!c.numResults.is_null()) arguments["num_results"] = c.numResults;
    // The answer is discarded; only the outgoing request is checked.
    std::string(c.tool) == "web_search" ? webSearch(arguments) : xSearch(arguments);

    const auto requests = search.searchRequests();
    ASSERT_EQ(requests.size(), 1u) << c.tool;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer env-key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const nlohmann::json expected = {
        {"include", nlohmann::json::array({"no_inline_citations"})},
        {"input",
         nlohmann::json::array(
             {{{"content",
                std::string("Use the provided search tool to gather current information. Answer concisely "
                            "(short paragraphs or bullets). When helpful, mention up to ") +
                    c.sources + " distinct sources or findings.\n\nlatest news"},
               {"role", "user"}}})},
        {"model", c.sentModel},
        {"tools", nlohmann::json::array({{{"type", c.tool}}})},
    };
    // The body is compared byte for byte with a compact dump whose keys are sorted.
    EXPECT_EQ(requests[0].body, expected.dump()) << c.tool;
  }
}

TEST_F(WebToolsTest, SearchAnswerShapes) {
  env.set("XAI_API_KEY", "k");
  nlohmann::json nonObjectItem = {{"output", {"text"}}};
  struct Case {
    const char* name;
    FakeReply reply;
    std::string answer;
  };
  // The summary joins the text of output_text parts of message items; other part types, other item
  // types and non-string texts are skipped. Results are built only from string citations, with the
  // URL as title and an empty snippet, while citations are passed on as they came. A body that is
  // not JSON, or an output item that is not an object, gives a parse error.
  const Case cases[] = {
      {"summary and citations",
       FakeReply::json(
           200, FakeXaiSearch::answer({"Hello ", "world"}, {"https://a.example", {{"u", 1}}, "https://b"})),
       R"({"citations":["https://a.example",{"u":1},"https://b"],"provider":"xai","results":[)"
       R"({"snippet":"","title":"https://a.example","url":"https://a.example"},)"
       R"({"snippet":"","title":"https://b","url":"https://b"}],"summary":"Hello world","tool":"web_search"})"},
      {"no output, no citations", FakeReply::json(200, {{"id", "r"}}),
       R"({"citations":[],"provider":"xai","results":[],"summary":"","tool":"web_search"})"},
      {"citations not an array", FakeReply::json(200, {{"citations", "one"}}),
       R"({"citations":"one","provider":"xai","results":[],"summary":"","tool":"web_search"})"},
      {"other parts passed over",
       FakeReply::json(200,
                       {{"output",
                         {{{"type", "reasoning"}, {"content", {{{"type", "output_text"}, {"text", "no"}}}}},
                          {{"type", "message"},
                           {"content",
                            {{{"type", "refusal"}, {"text", "no"}},
                             {{"type", "output_text"}, {"text", 5}},
                             {{"type", "output_text"}, {"text", "yes"}}}}}}}}),
       R"({"citations":[],"provider":"xai","results":[],"summary":"yes","tool":"web_search"})"},
      {"body not JSON", FakeReply::text(200, "not json"), "Failed to parse Responses JSON: "},
      {"output item not an object", FakeReply::json(200, nonObjectItem), "Failed to parse Responses JSON: "},
  };
  for (const auto& c : cases) {
    search.answerSearch(c.reply);
    const std::string answer = webSearch({{"query", "q"}});
    // Expected answers that start with "Failed" are only a prefix of the error message.
    if (c.answer.rfind("Failed", 0) == 0) {
      const auto parsed = nlohmann::json::parse(answer);
      ASSERT_EQ(parsed.size(), 1u) << c.name;
      EXPECT_EQ(parsed["error"].get<std::string>().rfind(c.answer, 0), 0u) << answer;
      EXPECT_EQ(answer.find("\": "), std::string::npos) << "built answers are compact";
    } else {
      EXPECT_EQ(answer, c.answer) << c.name;
    }
  }
}

TEST_F(WebToolsTest, SearchErrorStatuses) {
  env.set("XAI_API_KEY", "k");
  // detail is cut at 800 bytes. Cutting there would split the two-byte character at bytes 800 and
  // 801, so the cut backs off to 799 and adds "...".
  const std::string long_body = std::string(799, 'e') + "\xC3\xA9" + std::string(500, 'f');
  search.answerSearch(FakeReply::text(401, "{\"error\":\"bad key\"}", "application/json"));
  EXPECT_EQ(xSearch({{"query", "q"}}),
            R"({"detail":"{\"error\":\"bad key\"}","error":"xAI Responses API HTTP 401"})");

  search.answerSearch(FakeReply::text(500, long_body));
  EXPECT_EQ(xSearch({{"query", "q"}}), nlohmann::json({{"detail", std::string(799, 'e') + "..."},
                                                       {"error", "xAI Responses API HTTP 500"}})
                                           .dump());

  // A body of exactly 800 bytes is kept whole, with no "...".
  search.answerSearch(FakeReply::text(503, std::string(800, 'g')));
  EXPECT_EQ(
      xSearch({{"query", "q"}}),
      nlohmann::json({{"detail", std::string(800, 'g')}, {"error", "xAI Responses API HTTP 503"}}).dump());

}

TEST_F(WebToolsTest, SearchWithoutQueryOrKeySendsNothing) {
  // The query is checked before the key, and with no key found nothing is sent.
  EXPECT_EQ(webSearch(nlohmann::json::object()), R"({"error": "query required"})");
  EXPECT_EQ(xSearch({{"query", ""}}), R"({"error": "query required"})");
  EXPECT_EQ(webSearch({{"query", "q"}}),
            R"({"error": "No API key: set XAI_API_KEY or run quorvexai --set-api-key"})");
  EXPECT_EQ(xSearch({{"query", "q"}}),
            R"({"error": "No API key: set XAI_API_KEY or run quorvexai --set-api-key"})");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(WebToolsTest, KeyResolutionOrder) {
  struct Case {
    const char* settings;     // nullptr: no settings file
    const char* environment;  // nullptr: unset
    const char* stored;       // nullptr: no stored key
    const char* expected;
  };
  // A non-empty string in settings wins. An empty or non-string key, unparsable settings or a
  // non-object document fall through to the environment. An empty environment value falls through
  // to the stored key. With none of these the result is "".
  const Case cases[] = {
      {R"({"xai_api_key": "from-settings"})", "from-env", "from-store", "from-settings"},
      {R"({"xai_api_key": ""})", "from-env", "from-store", "from-env"},
      {R"({"xai_api_key": 42})", "from-env", "from-store", "from-env"},
      {"not json", "from-env", "from-store", "from-env"},
      {R"(["xai_api_key"])", "from-env", "from-store", "from-env"},
      {nullptr, "", "from-store", "from-store"},
      {nullptr, nullptr, "from-store", "from-store"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Each round starts without settings. The last case expects "" with no key saved, so the keys
    // saved in earlier rounds must not outlive this removal.
    std::filesystem::remove_all(tmp.file(".reveruroz"));
    if (c.settings) saveSettings(c.settings);
    if (c.environment)
      env.set("XAI_API_KEY", c.environment);
    else
      env.unset("XAI_API_KEY");
    if (c.stored) {
      ASSERT_TRUE(ApiKeyStorage::save(c.stored));
    }
    EXPECT_EQ(resolvedXaiApiKey(), c.expected) << (c.settings ? c.settings : "no settings");
  }
}

// Settings written after the executor was built are read when the search runs.
TEST_F(WebToolsTest, SettingsKeyIsUsedByTheNextSearch) {
  search.answerSearch(FakeXaiSearch::answer({"ok"}, nullptr));
  saveSettings(R"({"xai_api_key": "saved-from-the-page"})");
  webSearch({{"query", "q"}});
  ASSERT_EQ(search.searchRequests().size(), 1u);
  EXPECT_EQ(search.searchRequests()[0].header("Authorization"), "Bearer saved-from-the-page");
}

TEST_F(WebToolsTest, HttpHelpersHeadersAndRedirects) {
  // Both GET and POST of /hop redirect to /plain, the POST with a 307.
  server.on("GET", "/plain", FakeReply::text(200, "plain"));
  server.on("GET", "/hop", FakeReply::redirect(server.baseUrl() + "/plain"));
  server.on("POST", "/hop", FakeReply::redirect(server.baseUrl() + "/plain", 307));

  // The GET helper follows the redirect. An empty token sends no Authorization, and a GET carries
  // no Content-Type.
  HttpResult got = httpGet(server.baseUrl() + "/hop", "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "plain");
  const auto plain = server.requestsTo("/plain").at(0);
  EXPECT_FALSE(plain.hasHeader("Authorization"));
  EXPECT_FALSE(plain.hasHeader("Content-Type"));

  // A non-empty token is sent as a Bearer Authorization header.
  httpGet(server.baseUrl() + "/plain", "tok");
  EXPECT_EQ(server.requestsTo("/plain").back().header("Authorization"), "Bearer tok");

  // The POST helper does not follow redirects, so it returns the 307 itself. The last argument is
  // the timeout.
  const HttpResult posted = httpPostJsonTimeout(server.baseUrl() + "/hop", R"({"a":1})", "", 5);
  EXPECT_EQ(posted.status, 307);
  const auto post = server.requestsTo("/hop").back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, R"({"a":1})");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_FALSE(post.hasHeader("Authorization"));
  // One /plain request comes from the followed redirect and one from the direct GET with a token.
  EXPECT_EQ(server.requestsTo("/plain").size(), 2u) << "the POST redirect is not followed";
}

// Every request made on the model's behalf carries the mark by which a local server of
// this program knows it is not its user's own, also on the hop a redirect leads to
// another server (on another port of 127.0.0.1).
TEST_F(WebToolsTest, ToolRequestsCarryTheMarkAcrossRedirects) {
  test::FakeHttpServer other;
  other.on("GET", "/landed", FakeReply::text(200, "<p>landed</p>"));
  other.on("POST", "/posted", FakeReply::text(200, "{}"));
  server.on("GET", "/away", FakeReply::redirect(other.baseUrl() + "/landed"));
  const std::string markName = kToolRequestMarkHeader;
  // The mark line is the header name, ": " and the value, so the name's length plus 2 skips to the
  // value.
  const std::string markValue = std::string(kToolRequestMarkLine).substr(markName.size() + 2);

  // The redirect leads to the other server, and both hops must carry the mark.
  readUrl({{"url", server.baseUrl() + "/away"}});
  ASSERT_EQ(other.requestsTo("/landed").size(), 1u);
  EXPECT_EQ(server.requestsTo("/away").at(0).header(markName), markValue);
  EXPECT_EQ(other.requestsTo("/landed").at(0).header(markName), markValue) << "lost on the redirect";

  // The helpers add the mark themselves, for GET and POST alike.
  httpGet(other.baseUrl() + "/landed", "tok");
  EXPECT_EQ(other.requestsTo("/landed").back().header(markName), markValue);
  httpPostJsonTimeout(other.baseUrl() + "/posted", "{}", "", 5);
  EXPECT_EQ(other.requestsTo("/posted").at(0).header(markName), markValue);

  search.answerSearch(FakeXaiSearch::answer({"ok"}, nullptr));
  env.set("XAI_API_KEY", "env-key");
  webSearch({{"query", "q"}});
  ASSERT_EQ(search.searchRequests().size(), 1u);
  EXPECT_EQ(search.searchRequests()[0].header(markName), markValue);
}

TEST_F(WebToolsTest, HttpHelpersFailuresAreStatusZero) {
  // "partial " arrives at once and "late" only 3 seconds later.
  FakeReply slow = FakeReply::stream({"partial ", "late"}, "text/plain");
  slow.chunkDelay = std::chrono::milliseconds(3000);
  server.on("POST", "/slow", slow);
  // A 1-second timeout fails the call with status 0 but keeps the bytes that had already arrived.
  const HttpResult timedOut = httpPostJsonTimeout(server.baseUrl() + "/slow", "{}", "k", 1);
  EXPECT_EQ(timedOut.status, 0);
  EXPECT_EQ(timedOut.body, "partial ");

  const std::string refused = "http://127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort()) + "/";
  EXPECT_EQ(httpGet(refused, "").status, 0);
  EXPECT_EQ(httpGet(refused, "").body, "");
  EXPECT_EQ(httpPostJsonTimeout(refused, "{}", "", 5).status, 0);
  // The GET helper does not read file: URLs, so the call fails with status 0.
  EXPECT_EQ(httpGet("file:///etc/hostname", "").status, 0);
}

TEST_F(WebToolsTest, ThroughTheExecutor) {
  // The tools are registered before execute. Question mode admits all three web tools.
  ToolRegistry::registerAll();
  const std::string url = search.servePage("/doc", "<h1>Title</h1>");
  // An empty argument text counts as an empty object, so url is missing.
  EXPECT_EQ(executor.execute("read_url", ""), R"({"error": "url required"})");
  EXPECT_EQ(executor.execute("read_url", json({{"url", url}}).dump()), urlAnswer("Title", url));
  EXPECT_EQ(executor.execute("web_search", R"({"query":"q"})"),
            R"({"error": "No API key: set XAI_API_KEY or run quorvexai --set-api-key"})");
  // x_search checks its query before its key, so an empty text gives "query required".
  EXPECT_EQ(executor.execute("x_search", ""), R"({"error": "query required"})");
}

}  // namespace
}  // namespace deze
