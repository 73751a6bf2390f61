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

#include "executor/ToolStop.h"
#include "files/FileIdentity.h"
#include "guard/Confinement.h"

namespace deze {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::optional<LinkTarget> systemFollowedLink(int dirFd, const std::string& name) {
  UniqueFd target(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (!target || ::fstat(target.get(), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return LinkTarget{std::move(target), "."};
  UniqueFd dir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::nullopt;
  return LinkTarget{std::move(dir), name};
}

// The walk below one root. Every call of walk() stands in one folder: the one the way
// from the root leads to when it begins, `way_` that long. When folders change under the
// walk, the way back out of one may be lost; leave() then stands in the deepest folder of
// the way it could still reach, each checked to be the one walked before, and every call
// deeper than that ends without stepping anywhere, so the calls above it go on with their
// own folders. The walk never stands above its root.
class Walker {
 public:
  Walker(int rootFd, const WalkOptions& options, const std::function<WalkStep(const WalkedFile&)>& visit)
      : rootFd_(rootFd), options_(options), visit_(visit) {}

  void run(const fs::path& root, const fs::path& canonicalRoot) { walk(root, canonicalRoot); }

 private:
  // One folder of the way from the root: its name in the folder before it, whether
  // that name is a link, and which folder it is.
  struct Level {
    std::string name;
    bool viaLink = false;
    FileIdentity id;
  };

  int fd() const { return current_ ? current_.get() : rootFd_; }

  // Walks the folder the walk stands in. Its entries are read whole before any is visited.
  void walk(const fs::path& directory, const fs::path& canonicalDirectory) {
    const std::size_t level = way_.size();
    if (!enterOnce(fd())) return;
    for (const std::string& name : listed(fd())) {
      if (stopRequested(options_.stopFlag)) stopped_ = true;
      if (stopped_ || way_.size() != level) return;  // asked to stop, or this folder was lost
      visitEntry(name, directory, canonicalDirectory);
    }
  }

  void visitEntry(const std::string& name, const fs::path& directory, const fs::path& canonicalDirectory) {
    const fs::path path = directory / name;
    struct stat info {};
    if (::fstatat(fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(info.st_mode)) {
      visitLink(name, path, canonicalDirectory);
    } else if (S_ISDIR(info.st_mode)) {
      if (!mayEnter(name)) return;
      UniqueFd next(::openat(fd(), name.c_str(), kFolderFlags));
      if (!next || leftOut(next.get())) return;
      walkInto(std::move(next), name, false, path, canonicalDirectory / name);
    } else if (S_ISREG(info.st_mode)) {
      offer(WalkedFile{path, canonicalDirectory, name, false, fd(), name});
    }
  }

  void visitLink(const std::string& name, const fs::path& path, const fs::path& canonicalDirectory) {
    std::optional<LinkTarget> target = followLink(fd(), name);
    if (!target) return;
    if (target->name == ".") {
      if (!mayEnter(name) || leftOut(target->dir.get())) return;
      std::error_code ec;
      const fs::path canonical = openedPath(target->dir.get(), ec);
      if (ec) return;
      walkInto(std::move(target->dir), name, true, path, canonical);
      return;
    }
    struct stat targetInfo {};
    if (::fstatat(target->dir.get(), target->name.c_str(), &targetInfo, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(targetInfo.st_mode))
      return;
    offer(WalkedFile{path, canonicalDirectory, name, true, target->dir.get(), target->name});
  }

  void offer(const WalkedFile& file) {
    if (visit_(file) == WalkStep::Stop) stopped_ = true;
  }

  bool mayEnter(const std::string& name) const {
    return options_.recursive && way_.size() < options_.maxDepth && !isSkippedDirectory(name);
  }

  // Walks the folder `next`, just opened as `name` of the current one, then steps back
  // out of it; when a walk deeper down lost the way back, where the walk stands is
  // already above that folder and nothing more is stepped.
  void walkInto(UniqueFd next, const std::string& name, bool viaLink, const fs::path& path,
                const fs::path& canonical) {
    const std::size_t level = way_.size();
    if (!enter(std::move(next), name, viaLink)) return;
    walk(path, canonical);
    if (way_.size() == level + 1) leave();
  }

  std::optional<LinkTarget> followLink(int dirFd, const std::string& name) const {
    return options_.followLink ? options_.followLink(dirFd, name) : systemFollowedLink(dirFd, name);
  }

  bool leftOut(int dirFd) const { return options_.leaveOut && options_.leaveOut(dirFd); }

  bool enter(UniqueFd next, const std::string& name, bool viaLink) {
    const std::optional<FileIdentity> id = identityOfOpened(next.get());
    if (!id) return false;
    way_.push_back(Level{name, viaLink, *id});
    current_ = std::move(next);
    return true;
  }

  // Back to the parent: through ".." when that is the folder the walk came from, else
  // along the names from the root, each folder checked to be the one walked before. A
  // folder that fails the check ends the way there: the walk then stands in the last
  // folder that passed (the root at worst).
  void leave() {
    way_.pop_back();
    if (way_.empty()) {
      current_.reset();
      return;
    }
    UniqueFd parent(::openat(fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::optional<FileIdentity> id = parent ? identityOfOpened(parent.get()) : std::nullopt;
    if (id && id->sameFile(way_.back().id)) {
      current_ = std::move(parent);
      return;
    }
    std::vector<Level> way = std::move(way_);
    way_.clear();
    current_.reset();
    for (Level& level : way) {
      UniqueFd next;
      if (level.viaLink) {
        std::optional<LinkTarget> target = followLink(fd(), level.name);
        if (target && target->name == ".") next = std::move(target->dir);
      } else {
        next.reset(::openat(fd(), level.name.c_str(), kFolderFlags));
      }
      const std::optional<FileIdentity> reached = next ? identityOfOpened(next.get()) : std::nullopt;
      if (!reached || !reached->sameFile(level.id)) return;
      way_.push_back(std::move(level));
      current_ = std::move(next);
    }
  }

  // The names of the folder the walk may visit (hidden names left out), in the
  // system's listing order; an error or a stop ends the list with what was read.
  std::vector<std::string> listed(int dirFd) const {
    std::vector<std::string> names;
    const int listing = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
      ::close(listing);
      return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (stopRequested(options_.stopFlag)) break;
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
    const std::optional<FileIdentity> id = identityOfOpened(dirFd);
    return id && visited_.insert(id->key()).second;
  }

  int rootFd_;
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkedFile&)>& visit_;
  UniqueFd current_;
  std::vector<Level> way_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  bool stopped_ = false;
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
  Walker(rootFd, options, visit).run(root, canonicalRoot);
}

void walkFiles(const fs::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkedFile&)>& visit) {
  const UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return;
  walkFiles(rootFd.get(), root, options, visit);
}

}  // namespace deze
