#pragma once
// Real forward proxies (tinyproxy, squid, apache's mod_proxy) started for a test on a
// loopback port, where the machine has them installed; tests skip with a message where
// it has not.

#include <sys/types.h>

#include <string>

namespace deze::test {

enum class RealProxyKind { Tinyproxy, Squid, Apache };

struct RealProxyRules {
  // Asks every client for credentials (407 without them); any user and password pass.
  bool requireLogin = false;
  // Refuses the tests' requests (403): squid by its shipped rule against loopback
  // targets, tinyproxy by its rule on clients (none allowed), apache by denying all.
  bool refuse = false;
};

// This machine's name: what a proxy on it calls itself in Via by default, so that a
// fake proxy's own page can sign itself the way a real one does.
std::string machineName();

class RealProxy {
 public:
  // Writes the proxy's configuration into `folder` and starts it; running() tells
  // whether it came up (within 20 s).
  RealProxy(RealProxyKind kind, const std::string& folder, RealProxyRules rules = {});
  ~RealProxy();
  RealProxy(const RealProxy&) = delete;
  RealProxy& operator=(const RealProxy&) = delete;

  static bool installed(RealProxyKind kind);
  static const char* program(RealProxyKind kind);
  static const char* name(RealProxyKind kind);

  bool running() const;
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<port>", with "user:secret@" in front of the host when asked.
  std::string url(bool withLogin = false) const;

 private:
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace deze::test
