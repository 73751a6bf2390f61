#pragma once
// The waits of the platform link, kept as settings so that tests can shorten them.
// The defaults are the values the link runs with.

#include <chrono>
#include <functional>

namespace deze {

struct PlatformLinkSettings {
  // GET /api/nodes/<id>/assets: how often and how far apart it asks for the other
  // node's answer before it gives up with an empty list.
  int assetPollAttempts = 20;
  std::chrono::milliseconds assetPollInterval{500};

  // The platform thread: the pause after every cycle, the least time between two
  // settings syncs and between two heartbeats, and the clock they are measured on
  // (empty: the steady clock).
  std::chrono::milliseconds cyclePause{2000};
  std::chrono::milliseconds settingsSyncInterval{60000};
  std::chrono::milliseconds heartbeatInterval{30000};
  std::function<std::chrono::steady_clock::time_point()> clock;
  // False: the thread only waits for the end of serving (tests of the routes alone).
  bool runCycles = true;
};

}  // namespace deze
