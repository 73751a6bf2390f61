#pragma once
// A SOCKS 5 proxy on 127.0.0.1 (a free port) for tests of the client's socks support:
// it accepts no authentication or a user name and password, connects to servers on the
// loopback addresses only and records how each connection named its destination (an
// address resolved by the client, or a name for the proxy to resolve).

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackListener.h"

namespace deze::test {

struct SocksRequest {
  int addressType = 0;  // 1: IPv4 address, 3: a host name, 4: IPv6 address
  std::string address;  // as text ("127.0.0.1", "localhost", "::1")
  int port = 0;
  std::string user;  // of the user name and password authentication, if used
  std::string password;
};

// Whether the proxy lets a client in without a user name and password, and whether it
// refuses every user name and password it is given.
enum class SocksLogin { Optional, Required, Refused };

class FakeSocksProxy {
 public:
  explicit FakeSocksProxy(SocksLogin login = SocksLogin::Optional);

  int port() const { return listener_.port(); }
  std::string url(const std::string& scheme = "socks5") const;  // "<scheme>://127.0.0.1:<port>"
  std::vector<SocksRequest> requests() const;

 private:
  void serve(UniqueFd client, const std::atomic<bool>& stopping);

  SocksLogin login_;
  mutable std::mutex mutex_;
  std::vector<SocksRequest> requests_;
  LoopbackListener listener_;  // last: its threads end before the members above go
};

}  // namespace deze::test
