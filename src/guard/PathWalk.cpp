#include "guard/PathWalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include "files/FileIdentity.h"
#include "files/UniqueFd.h"

namespace deze {

namespace fs = std::filesystem;

namespace {

constexpr int kWalkFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

UniqueFd openTopFolder() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// One folder of the way walked so far: its name in the folder before it and its
// identity, by which a step back to it is known to reach the very same.
struct WalkedFolder {
  std::string name;
  FileIdentity id;
};

// The folder the walk stands in, with the way to it from the walk's root. Only the
// folder itself is held open (a parent is closed once its child is open), so a deep name
// costs one descriptor however many folders it crosses.
class WalkPosition {
 public:
  explicit WalkPosition(UniqueFd root) : root_(std::move(root)) {}

  int fd() const { return current_ ? current_.get() : root_.get(); }
  std::size_t depth() const { return way_.size(); }
  bool atRoot() const { return way_.empty(); }

  // The folder's path below the root, by the names walked ("" at the root).
  std::string wayText() const {
    std::string text;
    for (const WalkedFolder& folder : way_) {
      if (!text.empty()) text += '/';
      text += folder.name;
    }
    return text;
  }

  // Steps into the folder `next`, just opened as `name` of the current one.
  bool enter(UniqueFd next, const std::string& name) {
    const std::optional<FileIdentity> id = identityOfOpened(next.get());
    if (!id) return false;
    way_.push_back(WalkedFolder{name, *id});
    current_ = std::move(next);
    return true;
  }

  void toRoot() {
    way_.clear();
    current_.reset();
  }

  // An unconfined walk that left its root (through ".." above it, or an absolute link)
  // stands in `folder` with no way to it.
  void restartAt(UniqueFd folder) {
    toRoot();
    root_ = std::move(folder);
  }

  // Steps back to the parent: through ".." when that is still the folder walked
  // through, else (the folder was moved meanwhile) along the names from the root, each
  // step beneath the one before and each folder checked to be the one walked before,
  // so that a moved folder cannot lead elsewhere. False when the way is lost.
  bool leave() {
    way_.pop_back();
    if (way_.empty()) {
      current_.reset();
      return true;
    }
    UniqueFd parent(::openat(fd(), "..", kWalkFolderFlags));
    const std::optional<FileIdentity> id = parent ? identityOfOpened(parent.get()) : std::nullopt;
    if (id && id->sameFile(way_.back().id)) {
      current_ = std::move(parent);
      return true;
    }
    return rewalk();
  }

 private:
  bool rewalk() {
    std::vector<WalkedFolder> way = std::move(way_);
    toRoot();
    for (const WalkedFolder& folder : way) {
      UniqueFd next(::openat(fd(), folder.name.c_str(), kWalkFolderFlags));
      if (!next || !enter(std::move(next), folder.name) || !way_.back().id.sameFile(folder.id)) return false;
    }
    return true;
  }

  UniqueFd root_;
  UniqueFd current_;
  std::vector<WalkedFolder> way_;
};

// One walk of one name; see walkPathOnce.
class NameWalk {
 public:
  NameWalk(UniqueFd root, const PathWalkRules& rules) : position_(std::move(root)), rules_(rules) {}

  PathWalkOutcome run(const std::string& name) {
    std::deque<std::string> pending = pathComponents(name);
    while (!pending.empty()) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      const bool isLast = pending.empty();
      if (missingDepth_ == 0) {
        if (std::optional<PathWalkOutcome> end = askRules(part)) return std::move(*end);
      }
      if (part == ".") {
        if (isLast) return missingDepth_ > 0 ? entry("") : folderItself();
        continue;
      }
      if (part == "..") {
        if (std::optional<PathWalkOutcome> end = stepUp()) return std::move(*end);
        continue;
      }
      if (missingDepth_ > 0) {  // below a folder still to be made: nothing to look at
        if (isLast) continue;
        if (tooDeep()) return failed(ENAMETOOLONG);
        ++missingDepth_;
        continue;
      }
      struct stat info {};
      if (::fstatat(position_.fd(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return failed(errno);
        if (isLast) return entry(std::move(part));  // where a new file goes
        if (rules_.missing == WalkMissing::Fail) return failed(ENOENT);
        if (tooDeep()) return failed(ENAMETOOLONG);
        if (rules_.missing == WalkMissing::Check) {
          ++missingDepth_;
          continue;
        }
        if (::mkdirat(position_.fd(), part.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
        info.st_mode = S_IFDIR;  // made (or made by another meanwhile): opened below, and checked there
      } else if (S_ISLNK(info.st_mode) && (!isLast || rules_.finalLink == FinalLink::Follow)) {
        if (std::optional<PathWalkOutcome> end = followLink(part, pending)) return std::move(*end);
        continue;
      } else if (isLast) {
        return entry(std::move(part));  // named in its folder, whatever it is; opening it checks it
      }
      if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
      if (tooDeep()) return failed(ENAMETOOLONG);
      UniqueFd next(::openat(position_.fd(), part.c_str(), kWalkFolderFlags));
      if (!next) {
        if (errno == ENOTDIR || errno == ELOOP) return changed();  // swapped for a link or a file meanwhile
        return failed(errno);
      }
      if (!position_.enter(std::move(next), part)) return failed(errno);
    }
    return folderItself();
  }

 private:
  static PathWalkOutcome failed(int error) {
    PathWalkOutcome outcome;
    outcome.error = error;
    return outcome;
  }

  static PathWalkOutcome changed() {
    PathWalkOutcome outcome = failed(ENOENT);
    outcome.kindChanged = true;
    return outcome;
  }

  PathWalkOutcome entry(std::string name) const {
    UniqueFd dir(::fcntl(position_.fd(), F_DUPFD_CLOEXEC, 0));
    if (!dir) return failed(errno);
    PathWalkOutcome outcome;
    outcome.entry = BeneathEntry{std::move(dir), std::move(name), position_.wayText()};
    return outcome;
  }

  // The walk ends in the folder it stands in, which the rules are asked about once more.
  PathWalkOutcome folderItself() {
    if (std::optional<PathWalkOutcome> end = askRules("")) return std::move(*end);
    return entry(".");
  }

  // The rules' verdict on the folder the walk stands in; an outcome when it ends the walk.
  std::optional<PathWalkOutcome> askRules(const std::string& next) const {
    if (!rules_.refuse) return std::nullopt;
    struct stat info {};
    if (::fstat(position_.fd(), &info) != 0) return failed(errno);
    std::optional<std::string> text = rules_.refuse(info, next);
    if (!text) return std::nullopt;
    PathWalkOutcome outcome;
    outcome.refusal = std::move(text);
    return outcome;
  }

  bool tooDeep() const { return position_.depth() + missingDepth_ >= kMaxConfinedDepth; }

  std::optional<PathWalkOutcome> stepUp() {
    if (missingDepth_ > 0) {
      --missingDepth_;
      return std::nullopt;
    }
    if (!position_.atRoot()) {
      if (!position_.leave()) return changed();  // a folder of the way was moved or swapped meanwhile
      return std::nullopt;
    }
    if (rules_.confined) return failed(EXDEV);
    UniqueFd parent(::openat(position_.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return failed(errno);
    position_.restartAt(std::move(parent));
    return std::nullopt;
  }

  // Puts the text of the link `part` before the components still to be walked.
  std::optional<PathWalkOutcome> followLink(const std::string& part, std::deque<std::string>& pending) {
    if (++hops_ > kMaxLinkHops) return failed(ELOOP);
    std::optional<std::string> text = readLinkAt(position_.fd(), part);
    if (!text) {
      if (errno == EINVAL) return changed();  // no link any more
      return failed(errno);
    }
    if (text->empty()) return failed(ENOENT);
    if (text->starts_with("/")) {
      if (rules_.confined) {
        text = strippedOfRoot(*text, rules_.rootPath);
        if (!text) return failed(EXDEV);
        position_.toRoot();
      } else {
        UniqueFd top = openTopFolder();
        if (!top) return failed(errno);
        position_.restartAt(std::move(top));
      }
    }
    const std::deque<std::string> target = pathComponents(*text);
    pending.insert(pending.begin(), target.begin(), target.end());
    return std::nullopt;
  }

  WalkPosition position_;
  const PathWalkRules& rules_;
  std::size_t missingDepth_ = 0;
  int hops_ = 0;
};

}  // namespace

std::optional<std::string> strippedOfRoot(const fs::path& absolute, const fs::path& root) {
  auto it = absolute.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;
    while (it != absolute.end() && (it->empty() || *it == ".")) ++it;
    if (it == absolute.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string rest;
  for (; it != absolute.end(); ++it) {
    if (!rest.empty()) rest += '/';
    rest += it->string();
  }
  return rest.empty() ? std::string(".") : rest;
}

PathWalkOutcome walkPathOnce(int start, const std::string& name, const PathWalkRules& rules) {
  UniqueFd root(!rules.confined && name.starts_with("/") ? openTopFolder()
                                                         : UniqueFd(::fcntl(start, F_DUPFD_CLOEXEC, 0)));
  if (!root) {
    PathWalkOutcome outcome;
    outcome.error = errno;
    return outcome;
  }
  return NameWalk(std::move(root), rules).run(name);
}

PathWalkOutcome walkPath(int start, const std::string& name, const PathWalkRules& rules) {
  for (int attempt = 0; attempt < kMaxRetakes; ++attempt) {
    PathWalkOutcome outcome = walkPathOnce(start, name, rules);
    if (!outcome.kindChanged) return outcome;
  }
  PathWalkOutcome outcome;
  outcome.error = ENOENT;
  return outcome;
}

}  // namespace deze
