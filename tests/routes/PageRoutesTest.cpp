/*
 * Checks that "/" serves the embedded page in the form the request's Accept-Encoding picks (brotli
 * first, gzip when brotli is refused or not offered, plain otherwise), that each reply's ETag
 * turns a repeat request into an empty 304, and that both compressed forms decode back to the
 * page.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <string_view>

#include "StatusTestServer.h"
#include "web/EmbeddedPage.h"

namespace deze::test {
namespace {

using PageRoutesTest = WebServerTest;

TEST_F(PageRoutesTest, ThePageGoesOutInItsBuiltFormsAndAReloadIsNotModified) {
  start();
  struct Case {
    const char* acceptEncoding;
    const char* encoding;
    std::string_view bytes;
  };
  // The third case offers brotli with q=0, which refuses it, so gzip is chosen.
  const Case cases[] = {
      {"gzip, deflate, br", "br", embeddedPageBrotli()},
      {"gzip, deflate", "gzip", embeddedPageGzip()},
      {"br;q=0, gzip", "gzip", embeddedPageGzip()},
      {"", "", embeddedPage()},
  };
  // Each built form must be under half the page's size, so the cases compare really compressed
  // bytes.
  ASSERT_LT(embeddedPageBrotli().size(), embeddedPage().size() / 2);
  ASSERT_LT(embeddedPageGzip().size(), embeddedPage().size() / 2);
  for (const Case& c : cases) {
    const auto res = getEncoded("/", c.acceptEncoding);
    ASSERT_TRUE(res) << c.acceptEncoding;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.acceptEncoding;
    EXPECT_EQ(res->body, c.bytes) << c.acceptEncoding;
    const std::string etag = res->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    const auto again = getEncoded("/", c.acceptEncoding, {{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << c.acceptEncoding;
    EXPECT_EQ(again->body, "");
  }
  // An ETag that no built form carries gets the full page again.
  const auto stale = getEncoded("/", "br", {{"If-None-Match", "\"0123456789abcdef-br\""}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);

  // The compressed forms are the page itself.
  httplib::Client client = wire();
  // httplib's client decodes the body it receives, so both requests must come back as the plain
  // page.
  for (const char* acceptEncoding : {"br", "gzip"}) {
    const auto res = client.Get("/", {{"Accept-Encoding", acceptEncoding}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, embeddedPage()) << acceptEncoding;
  }
}

}  // namespace
}  // namespace deze::test
