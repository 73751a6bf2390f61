#pragma once
// The waits of the platform link, kept as settings so that tests can shorten them.
// The defaults are the values the link runs with.

#include <chrono>

namespace deze {

struct PlatformLinkSettings {
  // GET /api/nodes/<id>/assets: how often and how far apart it asks for the other
  // node's answer before it gives up with an empty list.
  int assetPollAttempts = 20;
  std::chrono::milliseconds assetPollInterval{500};
};

}  // namespace deze
