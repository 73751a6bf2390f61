/*
 * Builds three loopback peers that give no answer, each with a label, a base URL and the expected
 * start of the client's error text. The expired-certificate TLS server and the closing listener
 * are owned members, and their ports are read after both exist. The closed port is only looked up
 * and nothing is started on it here.
 */
#include "support/NoAnswerPeers.h"

#include <sys/socket.h>

#include "support/FakeHttpServer.h"
#include "support/LoopbackListener.h"
#include "support/TestTlsServer.h"

namespace deze::test {

NoAnswerPeers::NoAnswerPeers(const std::string& folder)
    : expired_(std::make_unique<TestTlsServer>(folder, "IP:127.0.0.1", "test server", CertificateAge::Expired)),
      closing_(std::make_unique<LoopbackListener>([](UniqueFd connection, const std::atomic<bool>& stopping) {
        // If the wait for readable data fails, the connection is dropped unread. Otherwise one
        // buffer of the request is read and the connection is closed without a reply.
        if (!waitReadable(connection.get(), stopping)) return;
        char request[4096];
        (void)::recv(connection.get(), request, sizeof request, 0);
      })) {
  // Connecting here is expected to be refused, because this class starts nothing on the port.
  const std::string closed = "127.0.0.1:" + std::to_string(FakeHttpServer::unusedPort());
  const std::string expired = "127.0.0.1:" + std::to_string(expired_->port());
  const std::string closing = "127.0.0.1:" + std::to_string(closing_->port());
  peers_ = {
      {"a closed port", "http://" + closed,
       "Could not connect to the server at " + closed + " (name not found or connection refused)"},
      {"an expired certificate", "https://" + expired,
       "The certificate of the server at " + expired + " was not accepted: "},
      {"a server that closes without answering", "http://" + closing,
       "The server at " + closing + " closed the connection without answering"},
  };
}

NoAnswerPeers::~NoAnswerPeers() = default;

// Only the expired server has a CA file, so the trust setting concerns that peer alone.
std::string NoAnswerPeers::caFile() const { return expired_->caFile(); }

}  // namespace deze::test
