#pragma once
// relay_to_node: hands a message to another node of the same platform account through
// the platform relay and polls for that node's answer.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace deze {

// The platform base URL used when the stored login names none; the same default as the
// run configuration's platform URL.
inline constexpr const char* kRelayDefaultPlatformUrl = "https://platform.invalid";

struct RelayOptions {
  std::chrono::milliseconds pollInterval{500};  // pause after every unfinished status poll
  std::int64_t graceSeconds = 15;               // waited beyond the time-out granted to the remote node
  std::string defaultPlatformUrl = kRelayDefaultPlatformUrl;
};

// How long the tool waits for a remote node granted `timeoutSeconds`: the time-out (at
// least 1) plus the grace, capped so that no deadline arithmetic can overflow.
std::chrono::seconds relayWaitDuration(std::int64_t timeoutSeconds, std::int64_t graceSeconds);

// The tool's work on its parsed arguments. Throws the JSON library's type error for
// arguments that are not an object and for a node_id or message that is not text.
std::string relayToNodeWith(const nlohmann::json& args, const RelayOptions& options);

}  // namespace deze
