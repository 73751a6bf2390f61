#include "net/HttpUrl.h"

#include <gtest/gtest.h>

#include "support/EnvGuard.h"

namespace deze {
namespace {

TEST(HttpUrlTest, NoProxyEntries) {
  struct Case {
    const char* host;
    const char* list;
    bool exempt;
  };
  const Case cases[] = {
      {"example.com", "*", true},
      {"example.com", "example.com", true},
      {"Api.Example.com", "example.COM", true},  // below the name, in any case
      // A trailing dot (the name written as fully qualified) on either side.
      {"example.com.", "example.com", true},
      {"example.com", "example.com.", true},
      {"example.com.", "example.com.", true},
      {"a.example.com.", ".example.com.", true},
      {"example.org.", "a.test,example.org.", true},
      {"badexample.com.", "example.com", false},
      {"badexample.com", "example.com", false},
      {"example.com", ".example.com", true},
      {"a.example.com", ".example.com", true},
      {"example.org", "example.com, .example.net", false},
      {"example.org", "a.test example.org", true},  // separated by a space
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", ".0.0.1", false},  // an address is no name
      {"127.0.0.1", "127.0.0.0/8", true},
      {"127.1.2.3", "10.0.0.0/8,127.0.0.0/8", true},
      {"128.0.0.1", "127.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.0/23", true},
      {"10.1.4.3", "10.1.2.0/23", false},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.1.2.3/33", false},  // no such range
      {"10.1.2.3", "10.1.2.3/", false},
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"::1", "[::1]/128", true},
      {"fd12::5", "fd00::/8", true},
      {"fe80::1", "fd00::/8", false},
      {"::ffff:127.0.0.1", "127.0.0.0/8", false},  // one family does not match the other
      {"127.0.0.1", "::1", false},
      {"localhost", "127.0.0.1", false},  // names are not resolved
      {"example.com", "", false},
      {"example.com", ",,", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noProxyMatches(c.host, c.list), c.exempt) << c.host << " against \"" << c.list << "\"";
  }
}

TEST(HttpUrlTest, ProxySettings) {
  test::EnvGuard env;
  env.unsetProxyVariables();
  struct Case {
    const char* setting;
    const char* url;  // the proxy's URL as handed on, "" for an error
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"proxy.test:3128", "http://proxy.test:3128", "", ""},
      {"http://proxy.test", "http://proxy.test:1080", "", ""},
      {"HTTPS://Proxy.Test/", "https://proxy.test:443", "", ""},
      {"socks5://[::1]:1080", "socks5://[::1]:1080", "", ""},
      {"socks5h://u:p@127.0.0.1:9050", "socks5h://127.0.0.1:9050", "u", "p"},
      {"http://a%3Ab:c%40d%2@proxy.test:8080", "http://proxy.test:8080", "a:b", "c@d%2"},
      {"http://user@proxy.test:8080", "http://proxy.test:8080", "user", ""},
      {"socks4://proxy.test", "", "", ""},
      {"ftp://proxy.test", "", "", ""},
      {"http://proxy.test:99999", "", "", ""},
      {"http://:8080", "", "", ""},
  };
  std::string error;
  const auto url = parseHttpUrl("https://example.com/x", error);
  ASSERT_TRUE(url) << error;
  for (const Case& c : cases) {
    env.set("https_proxy", c.setting);
    const auto proxy = proxyForUrl(*url, error);
    if (*c.url == '\0') {
      EXPECT_FALSE(proxy) << c.setting;
      EXPECT_FALSE(error.empty()) << c.setting;
      continue;
    }
    ASSERT_TRUE(proxy) << c.setting << ": " << error;
    EXPECT_EQ(proxy->url(), c.url) << c.setting;
    EXPECT_EQ(proxy->user, c.user) << c.setting;
    EXPECT_EQ(proxy->password, c.password) << c.setting;
    EXPECT_EQ(proxy->hasCredentials, *c.user != '\0') << c.setting;
  }
}

TEST(HttpUrlTest, NoProxyExemptsAUrlWhoseHostEndsInADot) {
  test::EnvGuard env;
  env.unsetProxyVariables();
  env.set("http_proxy", "http://proxy.test:3128").set("no_proxy", "second.test");
  struct Case {
    const char* url;
    bool proxied;
  };
  const Case cases[] = {
      {"http://second.test./x", false},
      {"http://SECOND.test.:8080/x", false},
      {"http://a.second.test./", false},
      {"http://third.test./", true},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto url = parseHttpUrl(c.url, error);
    ASSERT_TRUE(url) << c.url << ": " << error;
    EXPECT_EQ(proxyForUrl(*url, error).has_value(), c.proxied) << c.url;
    EXPECT_EQ(error, "") << c.url;
  }
}

TEST(HttpUrlTest, PercentEscapesAreDecodedWhereWellFormed) {
  struct Case {
    std::string_view text, decoded;
  };
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%c3%A9", "\xC3\xA9"},  // either case of hex digit
      {"%41", "A"},             // an escape that ends the text
      {"%00x", std::string_view("\0x", 2)},
      {"a+b", "a+b"},           // "+" is no space here
      {"%", "%"},
      {"%4", "%4"},
      {"x%4", "x%4"},
      {"%zz%2", "%zz%2"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percentDecoded(c.text), c.decoded) << c.text;
}

TEST(HttpUrlTest, UrlsAreSplitAndWrittenBack) {
  struct Case {
    const char* url;
    const char* text;  // "" when refused
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.com:443/a?b=c#frag", "https://example.com/a?b=c"},
      {"http://example.com:8080?q", "http://example.com:8080/?q"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://example.com/a b/\xC3\xA9", "http://example.com/a%20b/%C3%A9"},
      {"http://user@example.com/", ""},
      {"ftp://example.com/", ""},
      {"http://example.com:0/", ""},
      {"http://example.com/\r\nX: y", ""},
      {"example.com/", ""},
      {"http://[::1/", ""},
      {"http://[[0,]/", ""},  // brackets that hold no IPv6 address
      {"http://[example.com]/", ""},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto url = parseHttpUrl(c.url, error);
    if (*c.text == '\0') {
      EXPECT_FALSE(url) << c.url;
      EXPECT_FALSE(error.empty()) << c.url;
      continue;
    }
    ASSERT_TRUE(url) << c.url << ": " << error;
    EXPECT_EQ(url->text(), c.text) << c.url;
  }
}

}  // namespace
}  // namespace deze
