#pragma once
// An HTTP proxy on 127.0.0.1 (a free port) for tests of the client's proxy support. It
// tunnels "CONNECT host:port" requests and forwards absolute-form requests
// ("GET http://host:port/path"), one request per forwarded connection, to servers on
// 127.0.0.1 only, and records the request line and Proxy-Authorization of each. How it
// answers CONNECT can be set, so that the answer forms of real proxies (HTTP/1.0, a
// "Connection: close", refusals kept alive or not, silence) are covered.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackListener.h"

namespace deze::test {

struct ProxiedRequest {
  std::string requestLine;         // e.g. "CONNECT 127.0.0.1:4431 HTTP/1.1"
  std::string proxyAuthorization;  // the header's value, "" when absent
  std::size_t connection = 0;      // which connection to the proxy carried it (from 1)
};

// The proxy's answer to CONNECT.
struct ConnectAnswer {
  std::string head = "HTTP/1.1 200 Connection established\r\n\r\n";  // sent as it is
  bool opensTunnel = true;                                           // bytes are relayed after the head
  // A refusal that keeps the connection open and answers the next request on it, as a
  // proxy does that keeps connections alive; otherwise the proxy closes after it.
  bool keepsAlive = false;
  bool silent = false;  // reads the request and never answers

  static ConnectAnswer refusal(int status, bool keepAlive, const std::string& version = "HTTP/1.1");
};

class FakeConnectProxy {
 public:
  FakeConnectProxy();

  int port() const { return listener_.port(); }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<ProxiedRequest> requests() const;
  void setConnectAnswer(ConnectAnswer answer);
  // Answers every forwarded (absolute-form) request itself with `answer`, sent as it is
  // and followed by the close, as a proxy does with its own refusal or error page; an
  // empty text passes them on again.
  void setOwnAnswer(std::string answer);

 private:
  void serve(UniqueFd client, const std::atomic<bool>& stopping);
  bool answerConnect(int client, const std::string& target, const std::atomic<bool>& stopping);
  void forward(int client, const std::string& head, const std::string& target,
               const std::atomic<bool>& stopping);

  mutable std::mutex mutex_;
  std::vector<ProxiedRequest> requests_;
  ConnectAnswer answer_;
  std::string ownAnswer_;
  std::size_t connections_ = 0;
  LoopbackListener listener_;  // last: its threads end before the members above go
};

}  // namespace deze::test
