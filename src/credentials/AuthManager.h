#pragma once
// The platform login of this installation, kept in ".reveruroz/auth.json" below HOME
// (below "/tmp" when HOME is unset, below the current directory when it is empty).
// No state in memory: every call reads or rewrites the file.

#include <cstdint>
#include <optional>
#include <string>

namespace deze {

// A node counts as linked when agentKey is non-empty; relaying also needs nodeId.
struct AuthTokens {
  std::string agentKey;        // "agent_key": X-Agent-Key of platform calls, chat key
  std::string nodeId;          // "node_id": set when the node registered
  std::string platformUrl;     // "platform_url": empty means the configured base URL
  std::string email;           // "email"
  std::int32_t userId = 0;     // "user_id"
  std::string accessToken;     // "access_token": bearer token of account services
  std::string refreshToken;    // "refresh_token": kept unchanged
  std::int64_t expiresAt = 0;  // "expires_at": kept unchanged

  bool operator==(const AuthTokens&) const = default;
};

class AuthManager {
 public:
  // Path of "auth.json": HOME/.reveruroz/auth.json (/tmp/.reveruroz/auth.json without
  // HOME, the relative ".reveruroz/auth.json" when HOME is empty). Touches no file, so
  // a poll may ask for it; save and load make the folder.
  static std::string authFilePath();

  // Rewrites the file whole with the eight keys (indent 2), owner-only (0600) from its
  // first byte. False (and an error log) when it cannot be serialised or written; the
  // stored login is then left as it was.
  static bool save(const AuthTokens& tokens);

  // The stored login; empty when there is no file, it cannot be read, it is not a JSON
  // object or a key has the wrong type (the last two logged). Never throws.
  static std::optional<AuthTokens> load();

  // Deletes the file; true when it is gone afterwards (also when there was none).
  static bool clear();
};

}  // namespace deze
