#include "executor/FileWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

namespace deze {
namespace {

namespace fs = std::filesystem;

using DirectoryId = std::pair<dev_t, ino_t>;

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<WalkStep(const WalkedFile&)>& visit)
      : options_(options), visit_(visit) {}

  // False once the visitor asked to stop.
  bool walk(const fs::path& directory, const fs::path& canonicalDirectory, std::size_t depth) {
    if (!enterOnce(directory)) return true;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.front() == '.') continue;
      std::error_code entryEc;
      const bool isLink = entry.is_symlink(entryEc);
      if (entry.is_directory(entryEc)) {
        if (!options_.recursive || depth >= options_.maxDepth || isSkippedDirectory(name)) continue;
        const fs::path canonicalChild =
            isLink ? fs::canonical(entry.path(), entryEc) : canonicalDirectory / name;
        if (entryEc) continue;
        if (!walk(entry.path(), canonicalChild, depth + 1)) return false;
      } else if (!entryEc && entry.is_regular_file(entryEc)) {
        if (visit_(WalkedFile{entry.path(), canonicalDirectory, name, isLink}) == WalkStep::Stop)
          return false;
      }
    }
    return true;
  }

 private:
  // Directories are told apart by device and inode, so one reached again through a link
  // (a cycle, or a second path to the same folder) is not walked twice.
  bool enterOnce(const fs::path& directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return false;
    return visited_.insert({info.st_dev, info.st_ino}).second;
  }

  const WalkOptions& options_;
  const std::function<WalkStep(const WalkedFile&)>& visit_;
  std::set<DirectoryId> visited_;
};

}  // namespace

const std::vector<std::string>& skipDirs() {
  static const std::vector<std::string> kSkipDirs = {
      ".git", "node_modules", "build", "dist", ".cache", "__pycache__", "target", ".next", "vendor"};
  return kSkipDirs;
}

bool isSkippedDirectory(std::string_view name) {
  const auto& dirs = skipDirs();
  return std::find(dirs.begin(), dirs.end(), name) != dirs.end();
}

bool globMatch(const std::string& text, const std::string& pattern) {
  std::size_t t = 0, p = 0;
  std::size_t star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star == std::string::npos) {
      return false;
    } else {
      p = star + 1;
      t = ++mark;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void walkFiles(const fs::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkedFile&)>& visit) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  const fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec) return;
  Walker(options, visit).walk(root, canonicalRoot, 0);
}

}  // namespace deze
