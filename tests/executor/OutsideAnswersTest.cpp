// The tools' requests to outside services (live search, the media tools' submits and
// polls, read_url) against answers that never end, that nest without end, or that come
// in another character set or compressed: each ends with a plain cause within the
// bounds of outside answers, and read_url reads the text the page declares.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "executor/MediaSupport.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolResultBound.h"
#include "support/EndlessAnswers.h"
#include "support/Eventually.h"
#include "support/FakeHttpServer.h"
#include "support/Gzip.h"
#include "support/IsolatedHome.h"
#include "support/LoopbackListener.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using nlohmann::json;
using test::EndlessAnswers;
using test::EndlessBody;

class OutsideAnswersTest : public test::TempDirTest {
 protected:
  // Registers every tool, gives the tools an xAI key, and makes the workspace directory the
  // executor was built on. It saves the media poll settings before changing them, so that TearDown
  // can put them back.
  void SetUp() override {
    ToolRegistry::registerAll();
    env.set("XAI_API_KEY", "xai-test-key");
    std::filesystem::create_directories(tmp.file("ws"));
    savedPolling = mediaPollSettings();
    setMediaPollSettings({std::chrono::milliseconds(0), 3});
  }
  // Restores the poll settings saved in SetUp, so the short polling does not reach into other
  // tests.
  void TearDown() override { setMediaPollSettings(savedPolling); }

  // Runs a tool through the executor with its arguments as a JSON string and parses the JSON
  // string it returns.
  json run(const std::string& tool, const json& args) { return json::parse(executor.execute(tool, args.dump())); }
  // Gives an empty string when the answer has no "error" key, so a missing error fails a
  // comparison instead of throwing.
  std::string error(const std::string& tool, const json& args) { return run(tool, args).value("error", ""); }

  // Members are built in declaration order, so this isolated home exists before the executor below
  // is constructed.
  test::IsolatedHome env{tmp.file("home")};
  ToolExecutor executor{tmp.file("ws"), Mode::Agent, {}};
  MediaPollSettings savedPolling;
};

// Sends the two search tools and the three media tools against three kinds of endless or deep
// answers. Each tool must stop at the bound and report it, and no transfer may be left open.
TEST_F(OutsideAnswersTest, EndlessAndDeepAnswersOfXaiEndEachToolWithAPlainCause) {
  const std::string tooLarge = "is larger than 4 MiB; it was not read past that";
  const std::string tooDeep = "the answer is nested deeper than 64 levels";
  struct Case {
    const char* tool;
    json args;
  };
  const Case cases[] = {
      {"web_search", {{"query", "news"}}},
      {"x_search", {{"query", "news"}}},
      {"generate_image", {{"prompt", "a cat"}}},
      {"generate_video", {{"prompt", "a cat"}}},
      {"extend_video", {{"prompt", "longer"}, {"video", "https://example.invalid/v.mp4"}}},
  };
  // Each body kind gets a new endless server, and XAI_BASE_URL is pointed at it before the tools
  // run.
  for (const EndlessBody body : {EndlessBody::LongString, EndlessBody::Brackets, EndlessBody::DeepNesting}) {
    EndlessAnswers xai(body);
    env.set("XAI_BASE_URL", xai.baseUrl());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(static_cast<int>(body)));
      const json answer = run(c.tool, c.args);
      const std::string text = answer.dump();
      // Deep nesting must trip the depth limit. A long string and endless brackets must trip the 4
      // MiB size limit.
      const std::string& expected = body == EndlessBody::DeepNesting ? tooDeep : tooLarge;
      EXPECT_NE(text.find(expected), std::string::npos) << text;
      EXPECT_NE(text.find("error"), std::string::npos) << text;
    }
    // Waits until the server has no transfer still in progress, which shows that each tool closed
    // its connection instead of reading on.
    EXPECT_TRUE(test::eventually([&] { return xai.answering() == 0; })) << "every transfer ended";
  }
}

// The submit succeeds with job-1, and then the poll answer is the case under test.
TEST_F(OutsideAnswersTest, AVideoJobWhoseStateNeverEndsFailsWithTheBoundNamed) {
  test::FakeHttpServer xai;
  env.set("XAI_BASE_URL", xai.baseUrl());
  xai.on("POST", "/v1/videos/generations", test::FakeReply::json(200, {{"request_id", "job-1"}}));
  // The chunk opens a status string and never closes it. Repeated 2^30 times, each repeat 64 KiB
  // plus the prefix, it would be over 64 GiB, far past 4 MiB.
  test::FakeReply endless = test::FakeReply::stream({"{\"status\":\"" + std::string(64 * 1024, 'p')},
                                                    "application/json");
  endless.repeatChunks = std::size_t{1} << 30;
  xai.on("GET", "/v1/videos/job-1", endless);
  const std::string failed = error("generate_video", {{"prompt", "a cat"}});
  EXPECT_EQ(failed.rfind("Video generation failed: The answer of the server at", 0), 0u) << failed;
  EXPECT_NE(failed.find("larger than 4 MiB"), std::string::npos) << failed;
  // The poll settings allow further polls, yet only one GET is made. An answer past the bound ends
  // the job at once.
  EXPECT_EQ(xai.requestsTo("/v1/videos/job-1").size(), 1u) << "an answer past the bound is not asked for again";

  // Replaces the poll handler: 100,000 nested brackets in 200,000 bytes. That is well under 4 MiB,
  // so only the depth limit of 64 can trip.
  xai.on("GET", "/v1/videos/job-1",
         test::FakeReply::text(200, std::string(100'000, '[') + std::string(100'000, ']'), "application/json"));
  const std::string deep = error("generate_video", {{"prompt", "a cat"}});
  EXPECT_NE(deep.find("the answer is nested deeper than 64 levels"), std::string::npos) << deep;
}

// A server that answers every request with `head` and `body` as given, then closes.
class FixedAnswer {
 public:
  // The head must not end with CRLF, since the constructor itself adds Connection: close and the
  // blank line that ends the headers.
  FixedAnswer(std::string head, std::string body)
      : answer_(std::move(head) + "\r\nConnection: close\r\n\r\n" + body),
        listener_([this](UniqueFd connection, const std::atomic<bool>& stopping) {
          char buffer[4096];
          std::string request;
          // Reads only until the request headers end, or until the listener is stopping. A request
          // body is never waited for.
          while (request.find("\r\n\r\n") == std::string::npos && test::waitReadable(connection.get(), stopping)) {
            const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
            // A closed or failed connection gets no answer at all.
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
          }
          // After the answer, closing the write side marks the end of a body that has no
          // Content-Length. Draining then keeps the socket open until the listener stops.
          test::sendAll(connection.get(), answer_);
          ::shutdown(connection.get(), SHUT_WR);
          test::drainUntilStopped(connection.get(), stopping);
        }) {}
  // The path is fixed; the server answers every path the same way.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/page"; }

 private:
  // Declared before listener_, so the answer is built before the listener can call the lambda that
  // sends it.
  std::string answer_;
  test::LoopbackListener listener_;
};

// zlib's compress writes a zlib-wrapped stream into a buffer of compressBound's worst-case size.
// That stream is what Content-Encoding: deflate carries. The string is then cut to the size
// compress reports.
std::string deflated(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  out.resize(size);
  return out;
}

// Passes a piece and a total byte count to the support helper, so a large page can be described
// without building it here.
std::string gzipped(const std::string& piece, std::size_t bytes) { return test::gzipOfRepeats(piece, bytes); }

// Gzips a single copy of the text.
std::string gzipped(const std::string& text) { return gzipped(text, text.size()); }

// UTF-16 of ASCII text, with the byte order mark when asked.
std::string utf16(const std::string& ascii, bool bigEndian, bool mark) {
  // The mark is two bytes in the chosen order. With no mark, the text relies on the charset named
  // in the header.
  std::string out = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char c : ascii) {
    // Each ASCII character becomes two bytes with a zero high byte, for example 'a' becomes "\0a"
    // big-endian or "a\0" little-endian.
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

TEST_F(OutsideAnswersTest, ReadUrlDecodesTheDeclaredCharsetAndContentEncoding) {
  const std::string html = "<p>caf\xE9 \x80 5</p>";  // Latin-1 / windows-1252: "café € 5"
  struct Case {
    const char* label;
    std::string head;
    std::string body;
    std::string text;
  };
  // The cases cover a charset in the header, in a meta element, a byte order mark, a surrogate
  // pair, compression combined with a charset, and texts where "charset=" is not a declaration.
  const Case cases[] = {
      {"Latin-1 in the Content-Type", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1", html,
       "caf\u00e9 \u20ac 5"},
      {"windows-1252 in a meta element",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">" + html, "caf\u00e9 \u20ac 5"},
      {"UTF-16 with its mark", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-16",
       utf16("<b>plain</b> words", false, true), "plain words"},
      {"UTF-16BE named, no mark", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=\"UTF-16BE\"",
       utf16("<i>big</i> end", true, false), "big end"},
      {"a surrogate pair in UTF-16LE", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-16le",
       std::string("a\0\x3D\xD8\x00\xDE", 6), "a\U0001F600"},
      {"gzip sent unasked", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip",
       gzipped("<h1>packed</h1> page"), "packed page"},
      {"deflate and Latin-1", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=latin1\r\nContent-Encoding: deflate",
       deflated(html), "caf\u00e9 \u20ac 5"},
      {"UTF-8 stays as it is", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8", "<p>caf\u00e9</p>",
       "caf\u00e9"},
      {"a page without a type names its own", "HTTP/1.1 200 OK", "<meta charset=windows-1252>" + html,
       "caf\u00e9 \u20ac 5"},
      // Only an HTML page's <meta> elements name its character set: "charset=" in its
      // text, a script or a comment, or anywhere in another kind of page, is text.
      {"plain text that speaks of a charset", "HTTP/1.1 200 OK\r\nContent-Type: text/plain",
       "set charset=utf8mb4 in my.cnf", "set charset=utf8mb4 in my.cnf"},
      {"a JSON body", "HTTP/1.1 200 OK\r\nContent-Type: application/json", "{\"charset=latin9\": \"caf\u00e9\"}",
       "{\"charset=latin9\": \"caf\u00e9\"}"},
      {"a script before the meta element", "HTTP/1.1 200 OK\r\nContent-Type: text/html",
       "<script>u = 'x?charset=' + enc;</script><meta charset=\"utf-8\"><p>caf\u00e9</p>",
       "caf\u00e9"},
      {"an unknown label of the page's own", "HTTP/1.1 200 OK\r\nContent-Type: text/html",
       "<META content='text/html; charset=utf8mb4' http-equiv=Content-Type><p>caf\u00e9</p>", "caf\u00e9"},
      {"the Content-Type element", "HTTP/1.1 200 OK\r\nContent-Type: text/html",
       "<meta http-equiv=\"content-type\" content=text/html;charset=latin1>" + html, "caf\u00e9 \u20ac 5"},
  };
  // Each case gets its own server. The expected value is the page's text with the markup removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixedAnswer page(c.head, c.body);
    const json answer = json::parse(handlers::readUrlTool(executor, {{"url", page.url()}}));
    EXPECT_EQ(answer.value("content", "<none>"), c.text) << answer.dump();
  }
}

// Each failure must come back as the exact error string. The charset name appears lowercased in
// the message: "Shift_JIS" is reported as "shift_jis".
TEST_F(OutsideAnswersTest, ReadUrlSaysPlainlyWhenAPageCannotBeReadAsText) {
  struct Case {
    const char* label;
    std::string head;
    std::string body;
    std::string error;
  };
  // A body that is not gzip, and an encoding name the tool does not know, both give the same
  // decoding error.
  const Case cases[] = {
      {"a character set not read here", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=Shift_JIS", "<p>x</p>",
       "The page could not be read as text: its character set \"shift_jis\" is not one this tool reads"},
      {"a Content-Encoding that is not what it says",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip", "plain bytes, not gzip",
       "The page could not be read as text: its Content-Encoding could not be decoded"},
      {"an unknown Content-Encoding", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: x-mine",
       "abc", "The page could not be read as text: its Content-Encoding could not be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixedAnswer page(c.head, c.body);
    const json answer = json::parse(handlers::readUrlTool(executor, {{"url", page.url()}}));
    EXPECT_EQ(answer.value("error", "<none>"), c.error) << answer.dump();
  }
}

// However many bytes are asked for, no more text is decoded than one answer can bring
// to the model: the transfer ends there.
TEST_F(OutsideAnswersTest, ALargeBudgetReadsNoMoreThanAnAnswerHolds) {
  // 256 MiB of repeated text is gzipped into a small body, so the answer's size bound is reached
  // long before the page's own bound.
  FixedAnswer packed("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip",
                     gzipped("<p>words and more words</p>\n", std::size_t{256} << 20));
  const std::string text =
      handlers::readUrlTool(executor, {{"url", packed.url()}, {"max_bytes", 2'000'000'000}});
  const json answer = json::parse(text);
  EXPECT_LE(text.size(), kMaxToolResultBytes);
  // page_cut would show that reading stopped at the page bound. Its absence shows that the answer
  // bound came first.
  EXPECT_FALSE(answer.contains("page_cut")) << "read to the page's bound instead of the answer's";
  EXPECT_EQ(answer.value("content", "").substr(0, 20), "words and more words");
  EXPECT_TRUE(answer.value("content", "").ends_with("... (truncated)"));
}

TEST_F(OutsideAnswersTest, ACompressedPageIsReadWithinThePlainPagesBound) {
  // 64 MiB of markup (no text, so the kept text never fills) in a fraction of that:
  // read to the bound of a plain page, no further.
  FixedAnswer bomb("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip",
                   gzipped("<i></i>", std::size_t{64} << 20));
  // The decompressed page is 64 MiB of markup, 16 times the 4194304-byte bound (4 × 1024 × 1024).
  // Since it holds no text, the 100-byte max_bytes never fills, and only the page bound stops the
  // read.
  const json answer = json::parse(handlers::readUrlTool(executor, {{"url", bomb.url()}, {"max_bytes", 100}}));
  EXPECT_EQ(answer.value("page_cut", ""),
            "the page is longer than 4194304 bytes: only its first 4194304 bytes were read")
      << answer.dump();
}

}  // namespace
}  // namespace deze
