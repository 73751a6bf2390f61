/*
 * Finds the user's home and the state folder kept under it, and turns paths into normalized
 * absolute or workspace-relative ones. The home is HOME, else the password database's home when
 * that is a folder, else TMPDIR, else /tmp. A state folder under any home other than the user's
 * own is only accepted when lstat shows a real folder owned by the effective user and not writable
 * by group or others. Tests may set the password database's home before threads start.
 */
#include "files/Paths.h"

#include <spdlog/spdlog.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace deze {
// An unset variable and an empty one both give "".
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

namespace {

// The user's own home: HOME, else (HOME unset or empty) the password database's home
// when that is a folder; "" when neither names one.
std::string ownHome() {
  std::string home = environmentValue("HOME");
  if (!home.empty()) return home;
  home = passwordDatabaseHome();
  std::error_code ec;
  return !home.empty() && std::filesystem::is_directory(home, ec) ? home : std::string();
}

// A home that is not the user's own is a folder other local users can write to.
bool isSharedFallbackHome(const std::string& home) {
  const std::string own = ownHome();
  return own.empty() || home != own;
}

// Missing means lstat reported ENOENT; any other lstat failure or failed check is Refused.
enum class DirCheck { Missing, Trusted, Refused };

// lstat is used so that a link at the name is refused rather than followed to a folder someone
// else chose.
DirCheck checkPrivateDirectory(const std::string& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return errno == ENOENT ? DirCheck::Missing : DirCheck::Refused;
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return DirCheck::Refused;
  if (info.st_uid != ::geteuid()) return DirCheck::Refused;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirCheck::Refused;
  return DirCheck::Trusted;
}

}  // namespace

std::string userHomeDirectory() { return userHomeDirectoryOrFallback(); }

// userHomeDirectory, userHomeDirectoryOrTmp and userHomeDirectoryOrCurrent all return exactly
// this.
std::string userHomeDirectoryOrFallback() {
  std::string home = ownHome();
  if (!home.empty()) return home;
  std::string tmp = environmentValue("TMPDIR");
  if (!tmp.empty()) return tmp;
  return "/tmp";
}

std::string userHomeDirectoryOrTmp() { return userHomeDirectoryOrFallback(); }

std::string userHomeDirectoryOrCurrent() { return userHomeDirectoryOrFallback(); }

namespace {
// Set by tests only, before the threads that read it start.
std::optional<std::string> passwordHomeForTesting;
}  // namespace

void setPasswordDatabaseHomeForTesting(std::optional<std::string> home) { passwordHomeForTesting = std::move(home); }

std::string passwordDatabaseHome() {
  if (passwordHomeForTesting) return *passwordHomeForTesting;
  // sysconf gives -1 when there is no fixed limit; 16384 bytes is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // On ERANGE the buffer doubles (16384, 32768, ...) and stops growing once it reaches 1 MiB; any
  // other failure or no entry leaves found null, giving "".
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

bool pathIsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Example: "a/./b/../c/" becomes "a/c/"; "/../x" becomes "/x"; "a/.." becomes "."; "../.." stays
// "../..".
std::string normalizePath(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> elements;
  for (size_t pos = 0; pos < path.size();) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) elements.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }

  std::vector<std::string> kept;
  bool trailingSlash = !path.empty() && path.back() == '/';
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string& element = elements[i];
    const bool last = i + 1 == elements.size();
    // Dropping a final "." or a final "x/.." pair leaves the "/" before it.
    if (element == ".") {
      trailingSlash = trailingSlash || last;
      continue;
    }
    // A ".." only cancels a real element before it, so leading ".." of a relative path are kept.
    if (element == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
      trailingSlash = trailingSlash || last;
      continue;
    }
    kept.push_back(element);
  }
  // Above the root ".." stays at the root, so leading ones are dropped.
  if (absolute) {
    size_t leading = 0;
    while (leading < kept.size() && kept[leading] == "..") ++leading;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(leading));
  }
  // A result ending in ".." gets no trailing slash.
  if (!kept.empty() && kept.back() == "..") trailingSlash = false;

  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += '/';
    result += kept[i];
  }
  if (trailingSlash && !kept.empty()) result += '/';
  if (result.empty()) return std::string(".");
  return result;
}

// An empty path gives the workspace itself, not normalized.
std::string resolveWorkspacePath(const std::string& workspace, const std::string& path) {
  if (path.empty()) return workspace;
  if (path[0] == '/') return normalizePath(path);
  if (workspace.empty()) return normalizePath(path);
  if (workspace.back() == '/') return normalizePath(workspace + path);
  return normalizePath(workspace + "/" + path);
}

std::string stateDirectoryPath(const std::string& home) {
  // With no home the name is relative and resolves against the current folder when used.
  if (home.empty()) return ".reveruroz";
  if (home.back() == '/') return home + ".reveruroz";
  return home + "/.reveruroz";
}

bool ensureStateDirectory(const std::string& home, std::string* whyNot) {
  const std::string dir = stateDirectoryPath(home);
  const auto fail = [&](const std::string& reason) {
    spdlog::error("{}", reason);
    if (whyNot) *whyNot = reason;
    return false;
  };
  if (!home.empty()) {
    std::error_code ec;
    // A failure here is ignored; mkdir below reports it.
    std::filesystem::create_directories(home, ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int error = errno;
    struct stat info {};
    // An existing folder is fine; anything else at that name is not.
    if (error != EEXIST) return fail("Could not create " + dir + ": " + std::strerror(error));
    // stat follows a link, so a link to a folder passes here; under a fallback home the lstat
    // check below still refuses it.
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return fail("Could not create " + dir + ": something that is not a folder is in the way");
  }
  // Only a home other than the user's own needs the ownership and mode check.
  if (!isSharedFallbackHome(home)) return true;
  if (checkPrivateDirectory(dir) != DirCheck::Trusted)
    return fail("Refusing " + dir + ": it must be a folder owned by this user and not writable by others");
  return true;
}

bool stateDirectoryTrusted(const std::string& home) {
  if (!isSharedFallbackHome(home)) return true;
  const std::string dir = stateDirectoryPath(home);
  switch (checkPrivateDirectory(dir)) {
    // A missing folder is accepted, so a caller can go on to create it.
    case DirCheck::Missing:
    case DirCheck::Trusted: return true;
    case DirCheck::Refused: break;
  }
  spdlog::error("Refusing {}: it must be a folder owned by this user and not writable by others", dir);
  return false;
}

}  // namespace deze
