/*
 * Keeps a sessions folder and derives each session's file from it: dir "s" and name "a" give
 * "s/a/session.json".
 */
#include "core/SessionManager.h"

namespace deze {

std::string SessionManager::defaultSessionsDir() { return ".reveruroz/sessions"; }
bool SessionManager::isValidSessionName(const std::string& name) {
  // Refusing empty, ".", ".." and any '/' keeps a name to one component inside the sessions
  // folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
SessionManager::SessionManager(std::string dir) : sessionsDir(std::move(dir)) {}
std::string SessionManager::sessionPath(const std::string& name) const {
  return sessionsDir + "/" + name + "/session.json";
}
bool SessionManager::exists(const std::string&) const { return false; }
bool SessionManager::save(const std::string&, const SessionData&) { return false; }
bool SessionManager::load(const std::string&, SessionData&) { return false; }

}  // namespace deze
