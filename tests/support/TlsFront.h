#pragma once
// TLS in front of a plain TCP service on 127.0.0.1: each connection is accepted with
// the given certificate and relayed, decrypted, to the inner port. In front of a
// FakeConnectProxy it makes an HTTPS proxy; in front of nothing that answers, a TLS
// peer that never completes a request.

#include <atomic>
#include <memory>
#include <string>

#include "support/LoopbackListener.h"

namespace deze::test {

class TlsFront {
 public:
  TlsFront(const std::string& certFile, const std::string& keyFile, int innerPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return listener_->port(); }

 private:
  void serve(UniqueFd client, const std::atomic<bool>& stopping);

  void* context_ = nullptr;  // the OpenSSL SSL_CTX
  int innerPort_;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace deze::test
