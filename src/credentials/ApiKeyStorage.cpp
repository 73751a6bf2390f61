#include "credentials/ApiKeyStorage.h"

namespace deze {

std::string ApiKeyStorage::configPath() { return ".reveruroz/config.json"; }
bool ApiKeyStorage::save(const std::string&) { return false; }
std::string ApiKeyStorage::load() { return ""; }

}  // namespace deze
