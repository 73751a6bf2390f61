#include "credentials/AuthManager.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "files/FileIdentity.h"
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

// A link given up while the file still holds it: which key, and the file as it was then.
struct ForgottenLink {
  std::string agentKey;
  FileIdentity file;
};

std::mutex forgottenMutex;
std::optional<ForgottenLink> forgotten;

// Leaves the link out of a login read from the file `file` when this process gave it
// up in that very file; a file that changed since ends the giving up.
void leaveOutForgottenLink(AuthTokens& tokens, const FileIdentity& file) {
  std::lock_guard<std::mutex> lock(forgottenMutex);
  if (!forgotten) return;
  if (!(forgotten->file == file)) {
    forgotten.reset();
    return;
  }
  if (tokens.agentKey != forgotten->agentKey) return;
  tokens.agentKey.clear();
  tokens.nodeId.clear();
}

// The login as the file holds it, and which state of the file it was read from.
std::optional<AuthTokens> readStoredLogin(FileIdentity& file) {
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
    file = FileIdentity::of(info);
    spdlog::debug("AuthManager: loaded tokens for {}", tokens.email);
    return tokens;
  } catch (const std::exception& e) {
    spdlog::error("AuthManager: load failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

std::string AuthManager::authFilePath() { return authFilePathFor(userHomeDirectoryOrTmp()); }

bool AuthManager::save(const AuthTokens& tokens, std::string* whyNot) {
  const std::string home = userHomeDirectoryOrTmp();
  const std::string path = authFilePathFor(home);
  const auto fail = [&](const std::string& reason) {
    spdlog::error("AuthManager: save failed: {}", reason);
    if (whyNot) *whyNot = reason;
    return false;
  };
  // Serialise before touching the file, so a text that is not valid UTF-8 leaves the
  // stored login as it was.
  std::string text;
  try {
    text = tokensToJson(tokens).dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::string folderProblem;
  if (!ensureStateDirectory(home, &folderProblem)) return fail(folderProblem);
  WriteOptions options;
  options.access = FileAccess::OwnerOnly;
  const RewriteResult written = rewriteFile(path, text, options);
  if (!written.failure.empty()) return fail("could not write " + path + ": " + std::strerror(written.error));
  {
    std::lock_guard<std::mutex> lock(forgottenMutex);
    forgotten.reset();
  }
  spdlog::debug("AuthManager: saved tokens to {}", path);
  return true;
}

void AuthManager::forgetLinkInThisProcess(const AuthTokens& stored) {
  const std::optional<FileIdentity> file = identityOfPath(authFilePathFor(userHomeDirectoryOrTmp()));
  std::lock_guard<std::mutex> lock(forgottenMutex);
  if (!file || stored.agentKey.empty()) return;
  forgotten = ForgottenLink{stored.agentKey, *file};
}

std::optional<AuthTokens> AuthManager::load() {
  FileIdentity file;
  std::optional<AuthTokens> tokens = readStoredLogin(file);
  if (tokens) leaveOutForgottenLink(*tokens, file);
  return tokens;
}

std::optional<AuthTokens> AuthManager::loadAsStored() {
  FileIdentity file;
  return readStoredLogin(file);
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
