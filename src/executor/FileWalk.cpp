#include "executor/FileWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace deze {
namespace {

namespace fs = std::filesystem;

using DirectoryId = std::pair<dev_t, ino_t>;

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<WalkStep(const WalkedFile&)>& visit)
      : options_(options), visit_(visit) {}

  // False once the visitor asked to stop. The directory's entries are read whole and
  // the directory closed before any is visited, so the walk holds one descriptor at
  // a time however deep it goes.
  bool walk(const fs::path& directory, const fs::path& canonicalDirectory, std::size_t depth) {
    if (!enterOnce(directory)) return true;
    for (const Listed& entry : listed(directory)) {
      const fs::path path = directory / entry.name;
      if (entry.isDirectory) {
        if (!options_.recursive || depth >= options_.maxDepth || isSkippedDirectory(entry.name)) continue;
        std::error_code ec;
        const fs::path canonicalChild =
            entry.isLink ? fs::canonical(path, ec) : canonicalDirectory / entry.name;
        if (ec || leftOut(canonicalChild)) continue;
        if (!walk(path, canonicalChild, depth + 1)) return false;
      } else if (entry.isRegular) {
        if (options_.leaveOut && leftOut(realPlace(path, canonicalDirectory, entry))) continue;
        if (visit_(WalkedFile{path, canonicalDirectory, entry.name, entry.isLink}) == WalkStep::Stop)
          return false;
      }
    }
    return true;
  }

 private:
  struct Listed {
    std::string name;
    bool isLink = false;
    bool isDirectory = false;
    bool isRegular = false;
  };

  // The entries of `directory` that the walk may visit (hidden names left out), in the
  // system's listing order; an error ends the list with what was read.
  static std::vector<Listed> listed(const fs::path& directory) {
    std::vector<Listed> entries;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      Listed item{entry.path().filename().string()};
      if (item.name.empty() || item.name.front() == '.') continue;
      std::error_code entryEc;
      item.isLink = entry.is_symlink(entryEc);
      item.isDirectory = entry.is_directory(entryEc);
      if (!item.isDirectory) item.isRegular = !entryEc && entry.is_regular_file(entryEc);
      entries.push_back(std::move(item));
    }
    return entries;
  }

  bool leftOut(const fs::path& canonical) const { return options_.leaveOut && options_.leaveOut(canonical); }

  // Where a listed file really is; an entry of a folder is where the folder is, a link
  // where it leads (a link that cannot be resolved stays where it is).
  static fs::path realPlace(const fs::path& path, const fs::path& canonicalDirectory, const Listed& entry) {
    if (!entry.isLink) return canonicalDirectory / entry.name;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return ec ? canonicalDirectory / entry.name : real;
  }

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
