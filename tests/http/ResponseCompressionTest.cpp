/*
 * Checks acceptsEncoding against Accept-Encoding headers, then checks which server answers come
 * back gzipped. The test server's start hook replaces the UploadedFile handler in the route table,
 * so each request path picks a large or small JSON body or an event stream. Each answer is then
 * checked for its encoding headers, and gzipped bodies are checked for their size and exact
 * contents.
 */
#include "http/ResponseCompression.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "routes/StatusTestServer.h"

namespace deze::test {
namespace {

TEST(AcceptEncodingTest, ReadsCodingsQualitiesAndWildcards) {
  struct Case {
    const char* header;
    const char* coding;
    bool accepted;
  };
  // Codings match whole words in any case, with blanks around them ignored. q=0 refuses a coding
  // and a bare * accepts any coding not named. A coding named explicitly overrides the wildcard,
  // so "*, gzip;q=0" refuses gzip.
  const Case cases[] = {
      {"gzip, deflate, br", "gzip", true},
      {"gzip, deflate, br", "br", true},
      {"deflate", "gzip", false},
      {"", "gzip", false},
      {"GZIP", "gzip", true},
      {"gzip;q=0", "gzip", false},
      {"gzip; q=0.5", "gzip", true},
      {"br;q=0.0, gzip", "br", false},
      {"*", "br", true},
      {"*;q=0", "gzip", false},
      {"*, gzip;q=0", "gzip", false},
      {"identity, *;q=0.1", "br", true},
      {"gzipx, xgzip", "gzip", false},
      {" br ;q=1 ", "br", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acceptsEncoding(c.header, c.coding), c.accepted) << c.header << " / " << c.coding;
}

class CompressionServerTest : public WebServerTest {
 protected:
  // "/uploads/<kind>" answers a large or a small JSON body, or an event stream.
  void startWithAnswers() {
    start({}, {}, {[this](RouteTable& routes, ServerContext&, PlatformState&, ChatState&) {
            // matches[1] is the <kind> part of the path: "stream" answers as an event stream, and
            // anything else as JSON.
            routes[RouteId::UploadedFile] = [this](const IncomingRequest& req, HttpReply& res) {
              const std::string kind = req.matches[1];
              if (kind == "stream") {
                res.setEventStream("text/event-stream", [this](ReplySink& sink) {
                  sink.write(large);
                  return false;
                });
                return;
              }
              res.setContent(kind == "large" ? large : std::string("{\"small\":true}"), "application/json");
            };
          }});
  }

  // There are 2000 entries of 11 to 14 bytes each, plus commas and brackets, making 28891 bytes.
  // The text is highly repetitive, so gzip easily shrinks it below half.
  std::string large = [] {
    std::string text = "[";
    for (int i = 0; i < 2000; ++i)
      text += (i ? "," : "") + std::string("{\"entry\":") + std::to_string(i) + "}";
    return text + "]";
  }();
};

TEST_F(CompressionServerTest, LargeAnswersAreGzippedAtAFastLevelOthersGoAsTheyAre) {
  startWithAnswers();
  struct Case {
    const char* path;
    const char* acceptEncoding;
    const char* encoding;  // "" = sent as it is
  };
  const Case cases[] = {
      {"/uploads/large", "gzip, deflate, br", "gzip"}, {"/uploads/large", "br", ""},
      {"/uploads/large", "gzip;q=0, br", ""},          {"/uploads/large", "", ""},
      {"/uploads/small", "gzip, deflate, br", ""},     {"/uploads/stream", "gzip, deflate, br", ""},
  };
  for (const Case& c : cases) {
    const auto res = getEncoded(c.path, c.acceptEncoding);
    ASSERT_TRUE(res) << c.path << " " << c.acceptEncoding;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.path << " " << c.acceptEncoding;
    // The X-Deze-Offered-Encoding header must never reach the client, whatever the encoding.
    EXPECT_FALSE(res->has_header("X-Deze-Offered-Encoding"));
    if (std::string(c.encoding) == "gzip") {
      // A gzipped answer must be under half the plain size, carry its compressed length, and name
      // Accept-Encoding in Vary.
      EXPECT_LT(res->body.size(), large.size() / 2);
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
      EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
      std::string inflated;
      // The body is inflated with cpp-httplib's own gzip decompressor and must equal the plain
      // text exactly.
      httplib::detail::gzip_decompressor inflater;
      ASSERT_TRUE(
          inflater.decompress(res->body.data(), res->body.size(), [&](const char* data, std::size_t n) {
            inflated.append(data, n);
            return true;
          }));
      EXPECT_EQ(inflated, large);
    } else if (std::string(c.path) == "/uploads/large") {
      EXPECT_EQ(res->body, large);
    }
  }
}

}  // namespace
}  // namespace deze::test
