#pragma once
// Stands in for xAI's HTTP API in tests. Routes are scripted per test with the
// FakeHttpServer calls; the helpers that build xAI's answer shapes live beside it,
// one file per concern (search and web pages, chat streams and model lists, media).

#include "support/FakeHttpServer.h"

namespace deze::test {

class FakeXaiServer : public FakeHttpServer {
 public:
  FakeXaiServer() = default;
};

}  // namespace deze::test
