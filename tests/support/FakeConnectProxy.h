#pragma once
// An HTTP proxy on 127.0.0.1 (a free port) for tests of the client's proxy support. It
// tunnels "CONNECT host:port" requests and forwards absolute-form requests
// ("GET http://host:port/path"), one request per forwarded connection, to servers on
// 127.0.0.1 only, and records the request line and Proxy-Authorization of each.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/UniqueFd.h"

namespace deze::test {

struct ProxiedRequest {
  std::string requestLine;         // e.g. "CONNECT 127.0.0.1:4431 HTTP/1.1"
  std::string proxyAuthorization;  // the header's value, "" when absent
};

class FakeConnectProxy {
 public:
  FakeConnectProxy();
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<ProxiedRequest> requests() const;

 private:
  void acceptLoop();
  void serve(UniqueFd client);

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<ProxiedRequest> requests_;
};

}  // namespace deze::test
