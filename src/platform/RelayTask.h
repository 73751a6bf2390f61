#pragma once
// One request that another node relayed to this node, as the platform thread's poll
// took it off the platform: with the link it was polled under, so that it runs (and is
// answered) for that account alone.

#include <cstdint>
#include <string>

#include "credentials/AuthManager.h"

namespace deze {

struct RelayTask {
  AuthTokens login;                 // the stored login the poll was made with
  std::uint64_t linkGeneration = 0;  // of the link that login belonged to (SharedXaiKey)
  std::string requestId;
  std::string fromNodeId;  // may be empty
  std::string message;
};

}  // namespace deze
