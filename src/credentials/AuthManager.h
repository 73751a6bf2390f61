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
  // Path of "auth.json" in the per-user folder of the one home every store uses.
  // Touches no file, so a poll may ask for it; save and load make the folder.
  static std::string authFilePath();

  // Rewrites the file whole with the eight keys (indent 2), owner-only (0600) from its
  // first byte. False (and an error log) when it cannot be serialised or written, with
  // the reason in `whyNot` when given; the stored login is then left as it was.
  static bool save(const AuthTokens& tokens, std::string* whyNot = nullptr);

  // The stored login; empty when there is no file, it cannot be read, it is not a JSON
  // object or a key has the wrong type (the last two logged). Never throws. A link this
  // process has given up (forgetLinkInThisProcess) is left out of it.
  static std::optional<AuthTokens> load();

  // The stored login as the file holds it, a link given up by this process included:
  // what a disconnect still has to remove from the file.
  static std::optional<AuthTokens> loadAsStored();

  // Makes this process stop using the link of the stored login `stored` (its agent key
  // and node id) when the file could not be rewritten without them (a full disk, a
  // read-only folder): load() then gives the login unlinked for as long as the file stays
  // as it is now. A later save, here or by another process, ends it.
  static void forgetLinkInThisProcess(const AuthTokens& stored);

  // Deletes the file; true when it is gone afterwards (also when there was none).
  static bool clear();
};

}  // namespace deze
