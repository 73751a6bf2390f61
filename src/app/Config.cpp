/*
 * Derives per-run values from the settings: the chat key and URL both come from runChatRoute with
 * the same local-mode flag and platform URL, so they stay paired.
 */
#include "app/Config.h"

#include <filesystem>

#include "credentials/XaiKey.h"
#include "platform/ChatUpstream.h"

namespace deze {

std::string Config::xaiApiKey() const { return userXaiKey(); }

bool Config::validateServe() const { return port >= 1 && port <= 65535; }

void Config::resolveWorkspace() {
  namespace fs = std::filesystem;
  const fs::path original(workspace);
  std::error_code ec;
  // A path that does not exist or cannot be made canonical gets an absolute one; if that fails
  // too, the workspace stays as given.
  if (fs::exists(original, ec) && !ec) {
    fs::path canonical = fs::canonical(original, ec);
    if (!ec) {
      workspace = canonical.string();
      return;
    }
  }
  fs::path absolute = fs::absolute(original, ec);
  if (!ec) workspace = absolute.string();
}

std::string Config::effectiveApiKey() const { return runChatRoute(localMode, platformUrl).key(); }

std::string Config::chatEndpointUrl() const { return runChatRoute(localMode, platformUrl).url(); }

bool Config::validate() const { return !effectiveApiKey().empty(); }

}  // namespace deze
