/*
 * Checks that splitRequestTarget sorts a request target into origin, absolute, asterisk or invalid
 * form. For valid forms it must yield the decoded path, the authority and the query parameters,
 * each case traced by its target text.
 */
#include "http/RequestTarget.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace deze {
namespace {

TEST(RequestTargetTest, OriginAndAbsoluteFormsGiveTheSamePathAndQuery) {
  struct Case {
    const char* target;
    TargetForm form;
    const char* path;
    const char* authority;
    std::multimap<std::string, std::string> params;
  };
  // Percent escapes are decoded in the path and in values. A parameter with no '=' gets an empty
  // value, and one with an empty name is dropped. Absolute form accepts http and https in any
  // case, keeps the authority as written, and gives "/" when no path follows. Other schemes, an
  // empty host, user information or a fragment make the target invalid.
  const Case cases[] = {
      {"/api/status", TargetForm::Origin, "/api/status", "", {}},
      {"/a%20b?x=1&y&=skipped&z=%3D", TargetForm::Origin, "/a b", "", {{"x", "1"}, {"y", ""}, {"z", "="}}},
      {"http://127.0.0.1:8080/api/status", TargetForm::Absolute, "/api/status", "127.0.0.1:8080", {}},
      {"HTTP://Localhost/a%20b?x=1", TargetForm::Absolute, "/a b", "Localhost", {{"x", "1"}}},
      {"https://[::1]:9/p", TargetForm::Absolute, "/p", "[::1]:9", {}},
      {"http://localhost", TargetForm::Absolute, "/", "localhost", {}},
      {"http://localhost?x=2", TargetForm::Absolute, "/", "localhost", {{"x", "2"}}},
      {"*", TargetForm::Asterisk, "*", "", {}},
      {"api/status", TargetForm::Invalid, "", "", {}},
      {"", TargetForm::Invalid, "", "", {}},
      {"ftp://localhost/x", TargetForm::Invalid, "", "", {}},
      {"http:///api/status", TargetForm::Invalid, "", "", {}},                 // no host
      {"http://user@localhost/api/status", TargetForm::Invalid, "", "", {}},  // user information
      {"http://localhost#x", TargetForm::Invalid, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RequestTarget split = splitRequestTarget(c.target);
    EXPECT_EQ(split.form, c.form);
    // Invalid targets carry no path, authority or parameters worth checking.
    if (c.form == TargetForm::Invalid) continue;
    EXPECT_EQ(split.path, c.path);
    EXPECT_EQ(split.authority, c.authority);
    EXPECT_EQ(split.params, c.params);
  }
}

}  // namespace
}  // namespace deze
