#pragma once
// Sets or unsets environment variables for one scope and restores them afterwards.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/Paths.h"

namespace deze::test {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (hidPasswordHome_) setPasswordDatabaseHomeForTesting(std::nullopt);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

  EnvGuard& set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    if (name == "HOME" && value.empty()) hidePasswordHome();
    return *this;
  }
  EnvGuard& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    if (name == "HOME") hidePasswordHome();
    return *this;
  }
  // No proxy setting of the test environment may stand between a client and a fake.
  EnvGuard& unsetProxyVariables() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unset(name);
    return *this;
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // Without HOME the stores take the password database's home: within the scope a
  // test sees none (the shared fallback folders follow), never the real one.
  void hidePasswordHome() {
    if (hidPasswordHome_) return;
    hidPasswordHome_ = true;
    setPasswordDatabaseHomeForTesting("");
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  bool hidPasswordHome_ = false;
};

}  // namespace deze::test
