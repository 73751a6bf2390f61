#pragma once
// The per-user environment of one test, as on a machine of its own: HOME is the given
// folder (created when missing), no xAI key comes from the environment, the xAI base URL
// leads to a closed port on 127.0.0.1 (so a call that a test forgot to point at its fake
// fails at once instead of leaving the machine), and no proxy stands between the test and
// its fakes on 127.0.0.1. Everything is restored at the end of the scope; set() and
// unset() change more variables for the same scope (a test's key, its fake's URL).

#include <filesystem>
#include <string>

#include "support/EnvGuard.h"

namespace deze::test {

// An address nothing listens on: the discard port of the loopback address.
inline constexpr const char* kUnreachableBaseUrl = "http://127.0.0.1:9";

class IsolatedHome : public EnvGuard {
 public:
  explicit IsolatedHome(const std::string& home) : home_(home) {
    std::error_code ignored;
    std::filesystem::create_directories(home, ignored);
    set("HOME", home).unset("XAI_API_KEY").set("XAI_BASE_URL", kUnreachableBaseUrl);
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unset(proxy);
    set("no_proxy", "127.0.0.1,localhost").set("NO_PROXY", "127.0.0.1,localhost");
  }

  const std::string& home() const { return home_; }

 private:
  std::string home_;
};

}  // namespace deze::test
