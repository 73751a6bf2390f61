#pragma once
// The directory walk shared by glob_files and the in-process search of search_files:
// depth-first in the system's listing order, hidden names and the usual build and
// dependency folders stepped over, links followed, and every real directory entered at
// most once so a link cycle cannot make the walk endless.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/UniqueFd.h"

namespace deze {

// Directory names both walks step over and the grep command excludes, in that order.
const std::vector<std::string>& skipDirs();
bool isSkippedDirectory(std::string_view name);

// One regular file the walk reached (links followed).
struct WalkedFile {
  const std::filesystem::path& path;          // the walked directory's path joined with the name
  const std::filesystem::path& canonicalDir;  // canonical form of the walked directory
  const std::string& name;
  bool isLink;  // the entry itself is a symbolic link
  // Where the file itself is: the open folder that holds it and its name there (for a
  // link, the folder and name of what it leads to). Opened through these, never again
  // by the path.
  int dirFd;
  const std::string& entryName;
};

enum class WalkStep { Continue, Stop };

// What a link led to: an open folder and a name in it ("." for the folder itself).
struct LinkTarget {
  UniqueFd dir;
  std::string name;
};

struct WalkOptions {
  bool recursive = true;
  // Far deeper than any real source tree; keeps a pathological tree from exhausting the stack.
  std::size_t maxDepth = 256;
  // When set: resolves the link `name` of the open folder `dirFd`; nullopt leaves it out.
  // Unset, the system follows it.
  std::function<std::optional<LinkTarget>(int dirFd, const std::string& name)> followLink;
  // When set: whether a folder the walk opened is left out (never entered).
  std::function<bool(int dirFd)> leaveOut;
  // The run's stop flag (may be null): looked at before every entry, also while a
  // folder is listed, so a stop ends even the walk of a folder with millions of entries
  // at once. A stopped walk has visited what it visited and no more.
  const std::atomic<bool>* stopFlag = nullptr;
};

// Whole-text wildcard match of glob_files: "*" any run of characters ("/" and the empty
// run included), "?" exactly one character, anything else itself; no classes, no escapes.
bool globMatch(const std::string& text, const std::string& pattern);

// Calls `visit` for every regular file below the open folder `rootFd`, shown as below
// `root`. Every folder is opened relative to the one before (a link only as followLink
// resolves it), and the walk holds the root and one folder open however deep it goes:
// it steps back through "..", checked to be the very folder it came from, else along
// the names from the root, each checked again. A folder of the way that fails that
// check (it was moved, swapped or removed meanwhile) ends the walk of every folder
// below it; the walk goes on in the last folder that passed, never above the root, and
// what was visited stays visited. A directory that cannot be opened or listed ends the
// walk of that directory only; an entry that cannot be examined is passed over. Stop
// (from `visit` or the options' stop flag) ends the whole walk.
void walkFiles(int rootFd, const std::filesystem::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkedFile&)>& visit);

// The same from a folder named by its path; returns at once when it is not a directory.
void walkFiles(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkedFile&)>& visit);

}  // namespace deze
