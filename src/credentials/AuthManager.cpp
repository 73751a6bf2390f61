#include "credentials/AuthManager.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "files/FileIo.h"
#include "files/Paths.h"

namespace deze {
namespace {

constexpr std::size_t kMaxAuthFileBytes = 1 << 20;

std::string authFilePathFor(const std::string& home) { return stateDirectoryPath(home) + "/auth.json"; }

// Creates the folder when missing. False when the folder is refused (a shared fallback
// folder that is not ours) or cannot be made; files below it then count as absent.
bool prepareStateDirectory(const std::string& home) { return ensureStateDirectory(home); }

// A present key must hold the member's JSON type; a missing one keeps the default.
void readText(const nlohmann::json& object, const char* key, std::string& target) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a string");
  target = it->get<std::string>();
}

template <typename Integer>
void readNumber(const nlohmann::json& object, const char* key, Integer& target) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  // Booleans count as 1 and 0 and fractions are cut toward zero, as the JSON library
  // converts them; null and texts are refused.
  if (!it->is_number() && !it->is_boolean()) {
    throw std::runtime_error(std::string("\"") + key + "\" is not a number");
  }
  if (it->is_boolean()) {
    target = it->get<bool>() ? 1 : 0;
    return;
  }
  // A value beyond the member's range would wrap or, for a fraction, be undefined.
  if (it->is_number_float()) {
    const double value = it->get<double>();
    if (!(value > static_cast<double>(std::numeric_limits<Integer>::min()) - 1.0 &&
          value < static_cast<double>(std::numeric_limits<Integer>::max()) + 1.0)) {
      throw std::runtime_error(std::string("\"") + key + "\" is out of range");
    }
  } else if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
      throw std::runtime_error(std::string("\"") + key + "\" is out of range");
    }
  } else if (it->is_number_integer()) {
    const std::int64_t value = it->get<std::int64_t>();
    if (value < std::numeric_limits<Integer>::min() || value > std::numeric_limits<Integer>::max()) {
      throw std::runtime_error(std::string("\"") + key + "\" is out of range");
    }
  }
  target = it->get<Integer>();
}

AuthTokens tokensFromJson(const nlohmann::json& object) {
  if (!object.is_object()) throw std::runtime_error("the login is not a JSON object");
  AuthTokens tokens;
  readText(object, "agent_key", tokens.agentKey);
  readText(object, "node_id", tokens.nodeId);
  readText(object, "platform_url", tokens.platformUrl);
  readText(object, "email", tokens.email);
  readNumber(object, "user_id", tokens.userId);
  readText(object, "access_token", tokens.accessToken);
  readText(object, "refresh_token", tokens.refreshToken);
  readNumber(object, "expires_at", tokens.expiresAt);
  return tokens;
}

nlohmann::json tokensToJson(const AuthTokens& tokens) {
  return {{"agent_key", tokens.agentKey},
          {"node_id", tokens.nodeId},
          {"platform_url", tokens.platformUrl},
          {"email", tokens.email},
          {"user_id", tokens.userId},
          {"access_token", tokens.accessToken},
          {"refresh_token", tokens.refreshToken},
          {"expires_at", tokens.expiresAt}};
}

}  // namespace

std::string AuthManager::authFilePath() { return authFilePathFor(userHomeDirectoryOrTmp()); }

bool AuthManager::save(const AuthTokens& tokens) {
  const std::string home = userHomeDirectoryOrTmp();
  const std::string path = authFilePathFor(home);
  // Serialise before touching the file, so a text that is not valid UTF-8 leaves the
  // stored login as it was.
  std::string text;
  try {
    text = tokensToJson(tokens).dump(2);
  } catch (const std::exception& e) {
    spdlog::error("AuthManager: save failed: {}", e.what());
    return false;
  }
  if (!prepareStateDirectory(home) || !writeFileAtomic(path, text, FileAccess::OwnerOnly)) {
    spdlog::error("AuthManager: failed to open {} for writing", path);
    return false;
  }
  spdlog::debug("AuthManager: saved tokens to {}", path);
  return true;
}

std::optional<AuthTokens> AuthManager::load() {
  const std::string home = userHomeDirectoryOrTmp();
  const std::string path = authFilePathFor(home);
  const bool trusted = prepareStateDirectory(home);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      spdlog::error("AuthManager: load failed: {}", std::strerror(errno));
    return std::nullopt;
  }
  // A login planted in a shared folder by someone else must not be used (the refusal
  // was logged when the folder was checked).
  if (!trusted) return std::nullopt;
  // A regular file of bounded size only: a FIFO planted there must not hang the start.
  const std::optional<std::string> content = readRegularFile(path, kMaxAuthFileBytes);
  if (!content) {
    spdlog::error("AuthManager: load failed: {} is not a readable regular file", path);
    return std::nullopt;
  }
  try {
    const AuthTokens tokens = tokensFromJson(nlohmann::json::parse(*content));
    spdlog::debug("AuthManager: loaded tokens for {}", tokens.email);
    return tokens;
  } catch (const std::exception& e) {
    spdlog::error("AuthManager: load failed: {}", e.what());
    return std::nullopt;
  }
}

bool AuthManager::clear() {
  const std::string home = userHomeDirectoryOrTmp();
  const std::string path = authFilePathFor(home);
  // Deleting through a refused folder (a link planted in a shared folder) could remove
  // somebody else's file.
  if (!prepareStateDirectory(home) && !stateDirectoryTrusted(home)) {
    spdlog::error("AuthManager: clear failed: {}",
                  "the folder " + stateDirectoryPath(home) + " is not trusted");
    return false;
  }
  if (::unlink(path.c_str()) == 0) {
    spdlog::info("AuthManager: cleared auth file");
    return true;
  }
  if (errno == ENOENT) return true;
  spdlog::error("AuthManager: clear failed: {}", std::strerror(errno));
  return false;
}

}  // namespace deze
