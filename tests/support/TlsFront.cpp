/*
 * Each accepted loopback connection runs serve: a TLS handshake with the shared context, a
 * connection to the inner port, then a two-way relay. If the certificate or key fails to load, the
 * context is left null, and every connection then closes without a handshake.
 */
#include "support/TlsFront.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

namespace deze::test {
namespace {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Copies between the TLS side and the plain side until either closes or the front stops.
void relayTls(SSL* ssl, int tlsFd, int plainFd, const std::atomic<bool>& stopping) {
  char buffer[16384];
  while (!stopping) {
    pollfd both[2] = {{tlsFd, POLLIN, 0}, {plainFd, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
    // while any are pending. The poll timeout lets stopping be checked again.
    if (SSL_pending(ssl) == 0 && ::poll(both, 2, kFakePollMs) <= 0) continue;
    if (SSL_pending(ssl) > 0 || (both[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) {
        // WANT_READ means no whole record is available yet, so the relay waits for more.
        if (SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ) continue;
        return;
      }
      if (!sendAll(plainFd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
    if (both[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(plainFd, buffer, sizeof buffer, 0);
      // A recv of 0 means the inner side closed. That ends the relay, and both sockets then close
      // through their UniqueFd.
      if (got <= 0 || SSL_write(ssl, buffer, static_cast<int>(got)) <= 0) return;
    }
  }
}

}  // namespace

TlsFront::TlsFront(const std::string& certFile, const std::string& keyFile, int innerPort)
    : innerPort_(innerPort) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context && (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
                  SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
    SSL_CTX_free(context);
    context = nullptr;
  }
  context_ = context;
  listener_ = std::make_unique<LoopbackListener>(
      [this](UniqueFd client, const std::atomic<bool>& stopping) { serve(std::move(client), stopping); });
}

TlsFront::~TlsFront() {
  // The listener is destroyed first so that no connection is still using the context when it is
  // freed.
  listener_.reset();  // every connection has ended
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsFront::serve(UniqueFd client, const std::atomic<bool>& stopping) {
  if (!context_) return;
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(static_cast<SSL_CTX*>(context_)));
  if (!ssl || SSL_set_fd(ssl.get(), client.get()) != 1) return;
  // The client starts the handshake at once; a silent one is ended when the front stops.
  if (!waitReadable(client.get(), stopping) || SSL_accept(ssl.get()) != 1) return;
  UniqueFd inner = connectToLoopback(innerPort_);
  if (!inner) return;
  relayTls(ssl.get(), client.get(), inner.get(), stopping);
}

}  // namespace deze::test
