#include "core/StateFolderGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <system_error>

#include "core/Confinement.h"
#include "core/FileIo.h"
#include "core/Paths.h"

namespace deze {

namespace fs = std::filesystem;

namespace {

// The path as the system would reach it: absolute, links and ".." resolved as far as it
// exists, the rest as written.
fs::path reachedPath(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path.empty() ? "." : path, ec);
  if (ec) return fs::path(path).lexically_normal();
  const fs::path reached = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : reached;
}

std::string ownFolderText(const fs::path& folder) { return "the program's own folder " + folder.string(); }

constexpr int kMaxLinkHops = 40;  // the system's own limit for one name
// How often a path is walked again when its entries change kind under the walk.
constexpr int kMaxRetakes = 8;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::mutex gHookMutex;
std::function<void(StateFolderGuard::Seam, const std::string&)> gResolveHook;

void atSeam(StateFolderGuard::Seam seam, const std::string& path) {
  std::function<void(StateFolderGuard::Seam, const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gResolveHook;
  }
  if (hook) hook(seam, path);
}

// Puts the components of `path` before those still to be walked.
void prependComponents(std::deque<std::string>& pending, std::string_view path) {
  const std::deque<std::string> parts = pathComponents(path);
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

UniqueFd rootFolder() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

GuardedEntry failed(int error) {
  GuardedEntry entry;
  entry.error = error;
  return entry;
}

GuardedEntry refused(std::string text) {
  GuardedEntry entry;
  entry.refusal = std::move(text);
  return entry;
}

}  // namespace

StateFolderGuard::StateFolderGuard() {
  // userHomeDirectory() is "" without a home: the stores then use the current directory's.
  // The home of the password database counts too: HOME may point elsewhere for a run
  // while the user's folder, with the stored key, stays where it is.
  for (const std::string& home : {userHomeDirectory(), userHomeDirectoryOrFallback(), userHomeDirectoryOrTmp(),
                                  passwordDatabaseHome()}) {
    if (home.empty() && !folders_.empty()) continue;
    const fs::path folder = reachedPath(stateDirectoryPath(home));
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
  }
  for (const fs::path& folder : folders_) {
    FolderIdentity identity;
    identity.text = ownFolderText(folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) identity.self = {true, info.st_dev, info.st_ino};
    if (::stat(folder.parent_path().c_str(), &info) == 0) identity.parent = {true, info.st_dev, info.st_ino};
    identity.name = folder.filename().string();
    identities_.push_back(std::move(identity));
  }
}

void StateFolderGuard::setResolveHook(std::function<void(Seam, const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gResolveHook = std::move(hook);
}

std::optional<std::string> StateFolderGuard::folderWithIdentity(const struct stat& info) const {
  for (const FolderIdentity& folder : identities_)
    if (folder.self.known && folder.self.device == info.st_dev && folder.self.inode == info.st_ino)
      return folder.text;
  return std::nullopt;
}

std::optional<std::string> StateFolderGuard::folderNamedIn(const struct stat& parent, const std::string& name) const {
  for (const FolderIdentity& folder : identities_)
    if (folder.parent.known && folder.parent.device == parent.st_dev && folder.parent.inode == parent.st_ino &&
        folder.name == name)
      return folder.text;
  return std::nullopt;
}

std::optional<std::string> StateFolderGuard::holdingFolder(int dirFd) const {
  UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  struct stat info {};
  if (!current || ::fstat(current.get(), &info) != 0) return std::string("a folder that cannot be examined");
  for (std::size_t depth = 0; depth < kMaxConfinedDepth; ++depth) {
    if (std::optional<std::string> folder = folderWithIdentity(info)) return folder;
    UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parentInfo {};
    if (!parent || ::fstat(parent.get(), &parentInfo) != 0) return std::string("a folder that cannot be examined");
    if (sameFile(parentInfo, info)) return std::nullopt;  // the root
    current = std::move(parent);
    info = parentInfo;
  }
  return std::nullopt;
}

GuardedEntry StateFolderGuard::resolve(const std::string& path, GuardedFinalLink finalLink,
                                       GuardedMissing missing) const {
  atSeam(Seam::BeforeWalk, path);
  UniqueFd start(path.starts_with("/") ? rootFolder()
                                       : UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (!start) return failed(errno);
  // A relative path starts in the current folder, which must itself lie outside.
  if (!path.starts_with("/")) {
    if (std::optional<std::string> folder = holdingFolder(start.get())) return refused(*folder);
  }
  GuardedEntry entry = walk(std::move(start), path.empty() ? "." : path, finalLink, missing);
  atSeam(Seam::AfterWalk, path);
  return entry;
}

GuardedEntry StateFolderGuard::resolveAt(int dirFd, const std::string& name, GuardedFinalLink finalLink) const {
  atSeam(Seam::BeforeWalk, name);
  UniqueFd start(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!start) return failed(errno);
  GuardedEntry entry = walk(std::move(start), name, finalLink, GuardedMissing::Fail);
  atSeam(Seam::AfterWalk, name);
  return entry;
}

// One folder at a time from `start`; see resolve. A walk that meets an entry that
// stopped being what it was a moment before (a link read as a folder, a folder opened
// as a link) is taken again from the start, a few times.
GuardedEntry StateFolderGuard::walk(UniqueFd start, std::string path, GuardedFinalLink finalLink,
                                    GuardedMissing missing) const {
  for (int attempt = 0; attempt < kMaxRetakes; ++attempt) {
    UniqueFd current(path.starts_with("/") ? rootFolder() : UniqueFd(::fcntl(start.get(), F_DUPFD_CLOEXEC, 0)));
    if (!current) return failed(errno);
    std::deque<std::string> pending;
    prependComponents(pending, path);
    int hops = 0;
    bool retake = false;
    const auto found = [&](std::string name) {
      GuardedEntry entry;
      entry.dir = std::move(current);
      entry.name = std::move(name);
      return entry;
    };
    while (!pending.empty() && !retake) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      const bool isLast = pending.empty();
      struct stat folderInfo {};
      if (::fstat(current.get(), &folderInfo) != 0) return failed(errno);
      if (std::optional<std::string> folder = folderWithIdentity(folderInfo)) return refused(*folder);
      if (part == ".") {
        if (isLast) return found(".");
        continue;
      }
      if (part == "..") {
        UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return failed(errno);
        current = std::move(parent);
        if (isLast) pending.emplace_back(".");
        continue;
      }
      if (std::optional<std::string> folder = folderNamedIn(folderInfo, part)) return refused(*folder);
      struct stat info {};
      if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return failed(errno);
        if (isLast) return found(std::move(part));
        if (missing == GuardedMissing::Fail) return failed(ENOENT);
        if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
        pending.push_front(std::move(part));  // examined again, now that it is there
        continue;
      }
      if (S_ISLNK(info.st_mode) && (!isLast || finalLink == GuardedFinalLink::Follow)) {
        if (++hops > kMaxLinkHops) return failed(ELOOP);
        std::optional<std::string> text = readLinkAt(current.get(), part);
        if (!text) {
          if (errno != EINVAL) return failed(errno);
          retake = true;  // no link any more
          continue;
        }
        if (text->empty()) return failed(ENOENT);
        if (text->starts_with("/")) {
          current = rootFolder();
          if (!current) return failed(errno);
        }
        prependComponents(pending, *text);
        continue;
      }
      // The last entry is named in its folder, whatever it is; opening it checks it.
      if (isLast) return found(std::move(part));
      if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
      UniqueFd next(::openat(current.get(), part.c_str(), kFolderFlags));
      if (!next) {
        if (errno != ENOTDIR && errno != ELOOP) return failed(errno);
        retake = true;  // swapped for a link or a file meanwhile
        continue;
      }
      current = std::move(next);
    }
    if (!retake) {
      struct stat folderInfo {};
      if (::fstat(current.get(), &folderInfo) != 0) return failed(errno);
      if (std::optional<std::string> folder = folderWithIdentity(folderInfo)) return refused(*folder);
      return found(".");
    }
  }
  return failed(ENOENT);
}

StateFolderGuard::Opened StateFolderGuard::openEntry(GuardedEntry entry, int flags) const {
  Opened opened;
  for (int attempt = 0; attempt < kMaxRetakes; ++attempt) {
    if (entry.refusal) {
      opened.refusal = entry.refusal;
      return opened;
    }
    if (!entry.dir) {
      opened.error = entry.error ? entry.error : ENOENT;
      return opened;
    }
    UniqueFd fd(::openat(entry.dir.get(), entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ELOOP && entry.name != ".") {
      // A link now, where the walk found none: it is walked and checked too.
      entry = resolveAt(entry.dir.get(), entry.name, GuardedFinalLink::Follow);
      continue;
    }
    if (!fd) {
      opened.error = errno;
      return opened;
    }
    if (std::optional<std::string> where = holdingOpened(fd.get())) {
      opened.refusal = where;
      return opened;
    }
    opened.fd = std::move(fd);
    return opened;
  }
  opened.error = ELOOP;
  return opened;
}

std::optional<std::string> StateFolderGuard::holding(const std::string& path) const {
  // The tools follow a final link even when it leads nowhere yet (a new file goes there).
  const fs::path reached = reachedPath(followFinalLinks(path).value_or(path));
  if (std::optional<std::string> folder = folderOf(reached)) return folder;
  struct stat info {};
  if (::stat(reached.c_str(), &info) != 0) return std::nullopt;
  return folderOfFile(info);
}

std::optional<std::string> StateFolderGuard::holdingOpened(int fd) const {
  if (isOwnProcessFile(fd)) return std::string("this process's own files on /proc (they hold its keys)");
  if (isProcessEnvironmentFile(fd))
    return std::string("the environment of a process on /proc (it holds the keys the process was started with)");
  std::error_code ec;
  const fs::path opened = openedPath(fd, ec);
  if (!ec && opened.is_absolute()) {
    if (std::optional<std::string> folder = folderOf(opened)) return folder;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  if (std::optional<std::string> folder = folderWithIdentity(info)) return folder;
  if (S_ISDIR(info.st_mode)) return holdingFolder(fd);
  return folderOfFile(info);
}

bool StateFolderGuard::holdsCanonical(const fs::path& canonical) const {
  return folderOf(canonical).has_value();
}

std::optional<std::string> StateFolderGuard::folderOf(const fs::path& canonical) const {
  for (const fs::path& folder : folders_)
    if (pathWithin(canonical, folder)) return ownFolderText(folder);
  return std::nullopt;
}

// A file's other names can only be found by its identity; only files with more than one
// name need the search, and the folders are listed once for all of them.
std::optional<std::string> StateFolderGuard::folderOfFile(const struct stat& info) const {
  if (!S_ISREG(info.st_mode) || info.st_nlink < 2) return std::nullopt;
  if (!files_) {
    files_.emplace();
    for (const fs::path& folder : folders_) {
      std::error_code ec;
      fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
      for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode))
          files_->insert({entry.st_dev, entry.st_ino});
      }
    }
  }
  if (files_->count({info.st_dev, info.st_ino}) == 0) return std::nullopt;
  return std::string("the program's own folder (the file is another name of a file there)");
}

}  // namespace deze
