// What the routes take as a request body: never a form, since a page of any site can make
// a browser post a form without asking.

#include "routes/RequestBody.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "routes/PlatformTestFixture.h"
#include "routes/RouteTable.h"
#include "support/RouteDispatch.h"

namespace deze {
namespace {

using nlohmann::json;

TEST(RequestBodyTest, FormContentTypesAreTheOnesAPlainFormCanSend) {
  for (const char* form : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x", "text/plain",
                           "TEXT/PLAIN;charset=UTF-8", " Application/X-WWW-Form-Urlencoded "}) {
    EXPECT_TRUE(isFormContentType(form)) << form;
  }
  for (const char* other : {"application/json", "application/json; charset=utf-8", "", "text/plainer",
                            "text/html", "application/octet-stream"}) {
    EXPECT_FALSE(isFormContentType(other)) << other;
  }
}

class RequestBodyRoutesTest : public test::PlatformTest {
 protected:
  void SetUp() override {
    start(std::nullopt, {},
          {addFileRoutes, addMediaRoutes, addToolRoutes, addSessionRoutes, addStatusRoutes, addSettingsRoutes,
           addPageRoutes});
  }
  HttpReply postAs(const std::string& path, const std::string& body, const std::string& contentType) {
    return test::dispatch(server->server, test::localRequest("POST", path, body, contentType));
  }
};

// Every POST route refuses a form, before it does anything with the body; the upload
// alone takes its multipart form.
TEST_F(RequestBodyRoutesTest, EveryPostRouteButTheUploadRefusesAForm) {
  const std::string forms[] = {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b",
                               "text/plain;charset=UTF-8"};
  int posts = 0;
  for (const RouteEntry& entry : kRouteTable) {
    if (entry.method != RouteMethod::Post || entry.id == RouteId::Upload) continue;
    ++posts;
    for (const std::string& form : forms) {
      const HttpReply reply = postAs(entry.pattern, R"({"message":"hi"})", form);
      EXPECT_EQ(reply.status, 415) << entry.pattern << " as " << form;
      EXPECT_EQ(json::parse(test::bodyOf(reply), nullptr, false).value("error", ""),
                "this route takes JSON (Content-Type: application/json), not a form")
          << entry.pattern;
    }
  }
  EXPECT_GT(posts, 10) << "the table's POST routes were all tried";

  // The same routes as the page posts them: JSON, or nothing at all.
  EXPECT_EQ(postAs("/api/logs/clear", "", "").status, 200);
  EXPECT_EQ(postAs("/api/chat/stop", "{}", "application/json").status, 200);
  EXPECT_EQ(postAs("/api/settings/workspace", "{}", "application/json; charset=utf-8").status, 400)
      << "reaches the route, which asks for a workspace";
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n";
  EXPECT_NE(postAs("/api/upload", multipart, "multipart/form-data; boundary=b").status, 415);
}

}  // namespace
}  // namespace deze
