/*
 * Finds the user's xAI key by asking the sources in a caller's order, one at a time, and stopping
 * at the first non-empty text. Nothing is cached: each call rereads the saved settings file, the
 * stored key file and XAI_API_KEY as its order reaches them.
 */
#include "credentials/XaiKey.h"

#include <cstdlib>

#include "credentials/ApiKeyStorage.h"
#include "net/HttpClient.h"
#include "settings/ServeSettings.h"

namespace deze {

namespace {

std::string keyFrom(XaiKeySource source, const std::string& configured) {
  switch (source) {
    case XaiKeySource::Configured: return configured;
    case XaiKeySource::SavedSettings:
      return savedTextMember(loadServeSettingsJson(), savedSettingOf(&ServeConfig::xaiApiKey).name);
    case XaiKeySource::Environment: return environmentXaiKey();
    case XaiKeySource::StoredFile: return ApiKeyStorage::load();
  }
  return {};
}

}  // namespace

std::string resolveXaiKey(std::span<const XaiKeySource> order, const std::string& configured) {
  // A source that gives empty text falls through to the next one; if every source is empty the
  // result is "", so callers must check for it.
  for (XaiKeySource source : order)
    if (std::string key = keyFrom(source, configured); !key.empty()) return key;
  return {};
}

std::string environmentXaiKey() {
  const char* value = std::getenv("XAI_API_KEY");
  return value ? std::string(value) : std::string();
}

std::string userXaiKey() { return resolveXaiKey(kRunKeyOrder); }

std::string xaiChatUrl() { return xaiBaseUrl() + "/v1/chat/completions"; }

}  // namespace deze
