#include "credentials/ApiKeyStorage.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/FileIo.h"
#include "core/Paths.h"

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

std::string ApiKeyStorage::load() {
  const std::string home = userHomeDirectory();
  const std::string path = configPathFor(home);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      spdlog::debug("ApiKeyStorage: load failed: cannot examine {}", path);
    }
    return "";
  }
  if (!stateDirectoryTrusted(home)) return "";
  const std::optional<std::string> content = readFile(path);
  if (!content) return "";
  const nlohmann::json parsed = nlohmann::json::parse(*content, nullptr, false);
  if (parsed.is_discarded()) {
    spdlog::debug("ApiKeyStorage: load failed: {} is not valid JSON", path);
    return "";
  }
  if (!parsed.is_object()) return "";
  const auto it = parsed.find("api_key");
  if (it == parsed.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace deze
