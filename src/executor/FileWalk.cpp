#include "executor/FileWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/Confinement.h"

namespace deze {
namespace {

namespace fs = std::filesystem;

using DirectoryId = std::pair<dev_t, ino_t>;

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool identityOf(int fd, DirectoryId& id) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  id = {info.st_dev, info.st_ino};
  return true;
}

std::optional<LinkTarget> systemFollowedLink(int dirFd, const std::string& name) {
  UniqueFd target(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (!target || ::fstat(target.get(), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return LinkTarget{std::move(target), "."};
  UniqueFd dir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::nullopt;
  return LinkTarget{std::move(dir), name};
}

class Walker {
 public:
  Walker(int rootFd, const WalkOptions& options, const std::function<WalkStep(const WalkedFile&)>& visit)
      : rootFd_(rootFd), options_(options), visit_(visit) {}

  // False once the visitor asked to stop or the way back was lost. The directory's
  // entries are read whole before any is visited.
  bool walk(const fs::path& directory, const fs::path& canonicalDirectory, std::size_t depth) {
    if (!enterOnce(fd())) return true;
    for (const std::string& name : listed(fd())) {
      const fs::path path = directory / name;
      struct stat info {};
      if (::fstatat(fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool isLink = S_ISLNK(info.st_mode);
      if (isLink) {
        std::optional<LinkTarget> target = followLink(fd(), name);
        if (!target) continue;
        if (target->name == ".") {
          if (!mayEnter(name, depth) || leftOut(target->dir.get())) continue;
          std::error_code ec;
          const fs::path canonical = openedPath(target->dir.get(), ec);
          if (ec) continue;
          if (!enter(std::move(target->dir), name, true)) continue;
          if (!walkEntered(path, canonical, depth)) return false;
          continue;
        }
        struct stat targetInfo {};
        if (::fstatat(target->dir.get(), target->name.c_str(), &targetInfo, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(targetInfo.st_mode))
          continue;
        if (visit_(WalkedFile{path, canonicalDirectory, name, true, target->dir.get(), target->name}) ==
            WalkStep::Stop)
          return false;
      } else if (S_ISDIR(info.st_mode)) {
        if (!mayEnter(name, depth)) continue;
        UniqueFd next(::openat(fd(), name.c_str(), kFolderFlags));
        if (!next || leftOut(next.get()) || !enter(std::move(next), name, false)) continue;
        if (!walkEntered(path, canonicalDirectory / name, depth)) return false;
      } else if (S_ISREG(info.st_mode)) {
        if (visit_(WalkedFile{path, canonicalDirectory, name, false, fd(), name}) == WalkStep::Stop) return false;
      }
    }
    return true;
  }

 private:
  // One folder of the way from the root: its name in the folder before it, whether
  // that name is a link, and its identity.
  struct Level {
    std::string name;
    bool viaLink = false;
    DirectoryId id;
  };

  int fd() const { return current_ ? current_.get() : rootFd_; }

  bool mayEnter(const std::string& name, std::size_t depth) const {
    return options_.recursive && depth < options_.maxDepth && !isSkippedDirectory(name);
  }

  // Walks the folder just entered, then steps back out of it.
  bool walkEntered(const fs::path& path, const fs::path& canonical, std::size_t depth) {
    const bool goOn = walk(path, canonical, depth + 1);
    return leave() && goOn;
  }

  std::optional<LinkTarget> followLink(int dirFd, const std::string& name) const {
    return options_.followLink ? options_.followLink(dirFd, name) : systemFollowedLink(dirFd, name);
  }

  bool leftOut(int dirFd) const { return options_.leaveOut && options_.leaveOut(dirFd); }

  bool enter(UniqueFd next, const std::string& name, bool viaLink) {
    Level level{name, viaLink, {}};
    if (!identityOf(next.get(), level.id)) return false;
    way_.push_back(std::move(level));
    current_ = std::move(next);
    return true;
  }

  // Back to the parent: through ".." when that is the folder the walk came from, else
  // along the names from the root, each folder checked to be the one walked before.
  bool leave() {
    way_.pop_back();
    if (way_.empty()) {
      current_.reset();
      return true;
    }
    UniqueFd parent(::openat(fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    DirectoryId id;
    if (parent && identityOf(parent.get(), id) && id == way_.back().id) {
      current_ = std::move(parent);
      return true;
    }
    std::vector<Level> way = std::move(way_);
    way_.clear();
    current_.reset();
    for (const Level& level : way) {
      UniqueFd next;
      if (level.viaLink) {
        std::optional<LinkTarget> target = followLink(fd(), level.name);
        if (target && target->name == ".") next = std::move(target->dir);
      } else {
        next.reset(::openat(fd(), level.name.c_str(), kFolderFlags));
      }
      if (!next || !identityOf(next.get(), id) || id != level.id) return false;
      way_.push_back(level);
      current_ = std::move(next);
    }
    return true;
  }

  // The names of the folder the walk may visit (hidden names left out), in the
  // system's listing order; an error ends the list with what was read.
  static std::vector<std::string> listed(int dirFd) {
    std::vector<std::string> names;
    const int listing = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
      ::close(listing);
      return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.empty() || name.front() == '.') continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
  }

  // Directories are told apart by device and inode, so one reached again through a link
  // (a cycle, or a second path to the same folder) is not walked twice.
  bool enterOnce(int dirFd) {
    DirectoryId id;
    return identityOf(dirFd, id) && visited_.insert(id).second;
  }

  int rootFd_;
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkedFile&)>& visit_;
  UniqueFd current_;
  std::vector<Level> way_;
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

void walkFiles(int rootFd, const fs::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkedFile&)>& visit) {
  std::error_code ec;
  const fs::path canonicalRoot = openedPath(rootFd, ec);
  if (ec) return;
  Walker(rootFd, options, visit).walk(root, canonicalRoot, 0);
}

void walkFiles(const fs::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkedFile&)>& visit) {
  const UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return;
  walkFiles(rootFd.get(), root, options, visit);
}

}  // namespace deze
