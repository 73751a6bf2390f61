#pragma once
// What the account routes, the node routes and the platform thread share about the
// link to the platform: the node-id rule, the node's capability tags, the stored login
// and the base URL of platform calls.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "credentials/AuthManager.h"
#include "settings/RunSettings.h"

namespace deze {

// True exactly for "node_" followed by 12 characters of "0123456789abcdef".
bool validClientNodeId(const std::string& nodeId);

// A fresh node id of that form from a generator seeded by the system's random device.
std::string makeClientNodeId();

// The capability tags of the folder, sorted and distinct: always "chat" and "file_ops",
// and a tag for each entry directly inside it that marks a language, a tool set or a
// market. A folder that is missing or cannot be listed adds nothing (never throws).
std::vector<std::string> autoDetectCapabilities(const std::string& workspace);

// The operating system's host name (at most 255 bytes), or "unknown".
std::string nodeHostName();

// The base URL of the server's platform calls: the configured one, or the built-in
// default when it is empty.
std::string platformBaseUrl(const ServeConfig& config);

// "Is this node linked" comes in three strengths, each its own rule on the login:
// - it holds an agent key: the account is linked (the routes, the chat route, status);
bool hasAgentKey(const AuthTokens& login);
// - and a node id: it can speak as a node (chat mirrors, relays sent from here);
bool linkedAsNode(const AuthTokens& login);
// - and that id is of the strict form: the platform thread serves it (heartbeats,
//   settings sync, relay polls), the only ids the platform knows this node by.
bool servedAsNode(const AuthTokens& login);

// The stored login when it holds an agent key (hasAgentKey), else empty.
std::optional<AuthTokens> loginWithAgentKey();

// Helpers of the routes that talk to the platform.

// The platform's status to pass on, or `whenNoAnswer` for a failed transfer (status 0).
int statusOrFallback(std::int64_t status, int whenNoAnswer);

}  // namespace deze
