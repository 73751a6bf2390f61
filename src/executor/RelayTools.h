#pragma once
// relay_to_node: hands a message to another node of the same platform account through
// the platform relay and polls for that node's answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "settings/RunSettings.h"

namespace deze {

// The platform base URL used when the stored login names none: the run's default.
inline constexpr const char* kRelayDefaultPlatformUrl = kDefaultPlatformUrl;

// The most time granted to a remote node: a larger "timeout" argument is lowered to it
// (and sent so), so one call waits at most this plus the grace, 615 seconds by default.
inline constexpr std::int64_t kMaxRelayTimeoutSeconds = 600;

struct RelayOptions {
  std::chrono::milliseconds pollInterval{500};  // pause after every unfinished status poll
  std::int64_t graceSeconds = 15;               // waited beyond the time-out granted to the remote node
  std::string defaultPlatformUrl = kRelayDefaultPlatformUrl;
  // The run's stop flag (may be null): the requests and the pauses look at it at least
  // every 100 ms, and once it reads true the tool answers the stopped error.
  const std::atomic<bool>* stopFlag = nullptr;
};

// The time granted to the remote node for a "timeout" argument: at least 1, at most
// kMaxRelayTimeoutSeconds.
std::int64_t relayGrantedSeconds(std::int64_t timeoutSeconds);

// How long the tool waits for a remote node granted `timeoutSeconds`: the granted time
// (relayGrantedSeconds) plus the grace (at most kMaxRelayTimeoutSeconds as well).
std::chrono::seconds relayWaitDuration(std::int64_t timeoutSeconds, std::int64_t graceSeconds);

// The tool's work on its parsed arguments. Throws the JSON library's type error for
// arguments that are not an object and for a node_id or message that is not text.
std::string relayToNodeWith(const nlohmann::json& args, const RelayOptions& options);

}  // namespace deze
