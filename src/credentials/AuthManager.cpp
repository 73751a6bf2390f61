#include "credentials/AuthManager.h"

namespace deze {

std::string AuthManager::authFilePath() { return ".reveruroz/auth.json"; }
bool AuthManager::save(const AuthTokens&) { return false; }
std::optional<AuthTokens> AuthManager::load() { return std::nullopt; }
bool AuthManager::clear() { return true; }

}  // namespace deze
