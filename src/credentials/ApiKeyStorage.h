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

  // Why a stored key could not be used, in plain words naming the file ("" when no file
  // is there or the key was read): a file that cannot be read, is not a regular file or
  // does not hold a key. For the message that replaces "no key" then.
  static std::string readProblem();
};

}  // namespace deze
