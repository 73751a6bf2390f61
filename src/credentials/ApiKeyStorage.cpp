#include "credentials/ApiKeyStorage.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "files/FileIo.h"
#include "files/Paths.h"

namespace deze {
namespace {

std::string configPathFor(const std::string& home) { return stateDirectoryPath(home) + "/config.json"; }

}  // namespace

std::string ApiKeyStorage::configPath() { return configPathFor(userHomeDirectory()); }

bool ApiKeyStorage::save(const std::string& key) {
  const std::string home = userHomeDirectory();
  const std::string path = configPathFor(home);
  if (!ensureStateDirectory(home)) {
    spdlog::error("ApiKeyStorage: save failed: {}", "cannot prepare " + stateDirectoryPath(home));
    return false;
  }
  // Serialise before touching the file, so a key that is not valid UTF-8 leaves it as it was.
  std::string text;
  try {
    text = nlohmann::json{{"api_key", key}}.dump(2);
  } catch (const std::exception& e) {
    spdlog::error("ApiKeyStorage: save failed: {}", e.what());
    return false;
  }
  if (!writeFileAtomic(path, text, FileAccess::OwnerOnly)) {
    spdlog::error("ApiKeyStorage: Cannot open config for writing: {}", path);
    return false;
  }
  spdlog::info("API key saved to {}", path);
  return true;
}

namespace {

// The key file is tiny; a larger file is not one of ours and reads as damaged.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

struct StoredKey {
  std::string key;
  std::string problem;  // why the file gave no key; "" when it is absent or fine
};

StoredKey readStoredKey() {
  const std::string home = userHomeDirectory();
  const std::string path = configPathFor(home);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      spdlog::debug("ApiKeyStorage: load failed: cannot examine {}", path);
      return {"", path + " cannot be read: " + std::strerror(error)};
    }
    return {};
  }
  if (!stateDirectoryTrusted(home)) return {"", path + " is in a folder that is not private to this user"};
  // A regular file only: a FIFO planted there must not hang the start.
  if (!S_ISREG(info.st_mode)) return {"", path + " is not a regular file"};
  if (::access(path.c_str(), R_OK) != 0) return {"", path + " cannot be read: " + std::strerror(errno)};
  const std::optional<std::string> content = readRegularFile(path, kMaxConfigBytes);
  if (!content) return {"", path + " cannot be read"};
  const nlohmann::json parsed = nlohmann::json::parse(*content, nullptr, false);
  if (parsed.is_discarded()) {
    spdlog::debug("ApiKeyStorage: load failed: {} is not valid JSON", path);
    return {"", path + " is damaged: it is not valid JSON"};
  }
  const auto it = parsed.is_object() ? parsed.find("api_key") : parsed.end();
  if (!parsed.is_object() || it == parsed.end() || !it->is_string())
    return {"", path + " holds no \"api_key\" text"};
  return {it->get<std::string>(), ""};
}

}  // namespace

std::string ApiKeyStorage::load() { return readStoredKey().key; }

std::string ApiKeyStorage::readProblem() { return readStoredKey().problem; }

}  // namespace deze
