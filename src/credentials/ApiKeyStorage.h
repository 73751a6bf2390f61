#pragma once
// The user's own xAI API key, kept in ".reveruroz/config.json" below HOME (below the
// current directory when HOME is empty). No state in memory: every call reads or
// rewrites the file.

#include <string>

namespace deze {

class ApiKeyStorage {
 public:
  // HOME/.reveruroz/config.json, or the relative ".reveruroz/config.json" without HOME.
  static std::string configPath();

  // Rewrites the file as {"api_key": key}, owner-only (0600) from its first byte.
  // False (and an error log) when the folder cannot be made, the key is not valid
  // UTF-8 or the file cannot be written; the stored file is then left as it was.
  static bool save(const std::string& key);

  // The stored key, or "" for every kind of absence (no file, unreadable, not JSON,
  // no string "api_key"). Never throws.
  static std::string load();
};

}  // namespace deze
