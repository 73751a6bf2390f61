#pragma once
// The directory walk shared by glob_files and the in-process search of search_files:
// depth-first in the system's listing order, hidden names and the usual build and
// dependency folders stepped over, links followed, and every real directory entered at
// most once so a link cycle cannot make the walk endless.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
};

enum class WalkStep { Continue, Stop };

struct WalkOptions {
  bool recursive = true;
  // Far deeper than any real source tree; keeps a pathological tree from exhausting the stack.
  std::size_t maxDepth = 256;
  // When set: the real places (canonical paths) the walk neither enters nor visits,
  // however a link leads there.
  std::function<bool(const std::filesystem::path&)> leaveOut;
};

// Whole-text wildcard match of glob_files: "*" any run of characters ("/" and the empty
// run included), "?" exactly one character, anything else itself; no classes, no escapes.
bool globMatch(const std::string& text, const std::string& pattern);

// Calls `visit` for every regular file below `root`; returns at once when `root` is not a
// directory. A directory that cannot be opened or listed ends the walk of that directory
// only; an entry that cannot be examined is passed over. Stop ends the whole walk.
void walkFiles(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkedFile&)>& visit);

}  // namespace deze
