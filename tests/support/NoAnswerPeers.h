#pragma once
// Three servers that never answer, each for a cause of its own, for tests of what a
// caller says when no answer came: nothing listens on the port, the certificate has
// expired, and the server reads the request and closes without a word.

#include <memory>
#include <string>
#include <vector>

namespace deze::test {

class LoopbackListener;
class TestTlsServer;

class NoAnswerPeers {
 public:
  struct Peer {
    std::string label;
    std::string baseUrl;  // "scheme://127.0.0.1:<port>", no "/" at the end
    std::string cause;    // how the HTTP client's reason for it begins
  };

  // The certificates are made in `folder`. The expired one is trusted only once
  // SSL_CERT_FILE names caFile(), so its refusal is about its age.
  explicit NoAnswerPeers(const std::string& folder);
  ~NoAnswerPeers();
  NoAnswerPeers(const NoAnswerPeers&) = delete;
  NoAnswerPeers& operator=(const NoAnswerPeers&) = delete;

  const std::vector<Peer>& peers() const { return peers_; }
  std::string caFile() const;

 private:
  std::unique_ptr<TestTlsServer> expired_;
  std::unique_ptr<LoopbackListener> closing_;
  std::vector<Peer> peers_;
};

}  // namespace deze::test
