/*
 * Keeps the program's own folders, reached as the system would reach them, together with the
 * identity of each folder and of its parent. It refuses any outside name that leads into one of
 * them. An outside name goes through three steps in order. First its text is checked (holding).
 * Then it is walked one folder at a time on descriptors, and each folder and each name looked up
 * is compared with the folders (resolve, walk). Last, the entry is opened without following a link
 * and the opened file is checked again (openEntry). A file with several names is matched by device
 * and inode against the process's kept listing of the folders. A hook set for tests is called
 * before and after each walk.
 */
#include "guard/StateFolderGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>

#include "files/FileIo.h"
#include "files/Paths.h"
#include "guard/Confinement.h"
#include "guard/PathWalk.h"

namespace deze {

namespace fs = std::filesystem;

namespace {

// The path as the system would reach it: absolute, links and ".." resolved as far as it
// exists, the rest as written.
fs::path reachedPath(const std::string& path) {
  // An empty path means the current folder. When the current folder cannot be had, the text is
  // only normalized.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path.empty() ? "." : path, ec);
  if (ec) return fs::path(path).lexically_normal();
  // weakly_canonical resolves links and ".." in the part that exists and keeps the rest as
  // written: with /home/u existing and "new" not, "/home/u/x/../new" reaches "/home/u/new".
  const fs::path reached = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : reached;
}

std::string ownFolderText(const fs::path& folder) { return "the program's own folder " + folder.string(); }

std::mutex gHookMutex;
std::function<void(StateFolderGuard::Seam, const std::string&)> gResolveHook;

void atSeam(StateFolderGuard::Seam seam, const std::string& path) {
  // The hook is copied under the lock and called outside it. A hook that sets another hook
  // therefore does not deadlock, and a hook replaced meanwhile still runs to its end.
  std::function<void(StateFolderGuard::Seam, const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gResolveHook;
  }
  if (hook) hook(seam, path);
}

// O_PATH: the root is only walked from, never read.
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
    // An empty home is used only when it comes first. stateDirectoryPath("") then stands for the
    // current directory's folder; later empty homes add nothing.
    if (home.empty() && !folders_.empty()) continue;
    const fs::path folder = reachedPath(stateDirectoryPath(home));
    // Homes that reach the same folder are kept once.
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
  }
  for (const fs::path& folder : folders_) {
    FolderIdentity identity;
    identity.text = ownFolderText(folder);
    // Taken now: a folder not made yet has no identity of its own, so its parent's identity and
    // its name are what will recognise it once it is made.
    identity.self = identityOfPath(folder.string());
    identity.parent = identityOfPath(folder.parent_path().string());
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
    if (folder.self && folder.self->sameFile(FileIdentity::of(info))) return folder.text;
  return std::nullopt;
}

std::optional<std::string> StateFolderGuard::folderNamedIn(const struct stat& parent, const std::string& name) const {
  for (const FolderIdentity& folder : identities_)
    if (folder.parent && folder.parent->sameFile(FileIdentity::of(parent)) && folder.name == name)
      return folder.text;
  return std::nullopt;
}

std::optional<std::string> StateFolderGuard::holdingFolder(int dirFd) const {
  UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  struct stat info {};
  if (!current || ::fstat(current.get(), &info) != 0) return std::string("a folder that cannot be examined");
  // The climb goes through ".." at most kMaxConfinedDepth times. A folder deeper than that is let
  // through.
  for (std::size_t depth = 0; depth < kMaxConfinedDepth; ++depth) {
    if (std::optional<std::string> folder = folderWithIdentity(info)) return folder;
    UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parentInfo {};
    // A parent that cannot be opened or examined is refused, not let through.
    if (!parent || ::fstat(parent.get(), &parentInfo) != 0) return std::string("a folder that cannot be examined");
    // Only the root is its own "..": the climb reached the top without meeting a folder.
    if (sameFile(parentInfo, info)) return std::nullopt;  // the root
    current = std::move(parent);
    info = parentInfo;
  }
  return std::nullopt;
}

GuardedEntry StateFolderGuard::resolve(const std::string& path, GuardedFinalLink finalLink,
                                       GuardedMissing missing) const {
  atSeam(Seam::BeforeWalk, path);
  // An absolute path starts at "/", above every folder, so only a relative start needs the climb
  // below.
  UniqueFd start(path.starts_with("/") ? rootFolder()
                                       : UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (!start) return failed(errno);
  // A relative path starts in the current folder, which must itself lie outside.
  if (!path.starts_with("/")) {
    // The walk compares only the folders it stands in. A start already below one of the folders
    // would therefore never match without this climb.
    if (std::optional<std::string> folder = holdingFolder(start.get())) return refused(*folder);
  }
  GuardedEntry entry = walk(std::move(start), path.empty() ? "." : path, finalLink, missing);
  atSeam(Seam::AfterWalk, path);
  return entry;
}

GuardedEntry StateFolderGuard::resolveAt(int dirFd, const std::string& name, GuardedFinalLink finalLink) const {
  atSeam(Seam::BeforeWalk, name);
  // The caller's descriptor is duplicated so the walk's descriptor can be given up without closing
  // it. Missing folders always fail here.
  UniqueFd start(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!start) return failed(errno);
  GuardedEntry entry = walk(std::move(start), name, finalLink, GuardedMissing::Fail);
  atSeam(Seam::AfterWalk, name);
  return entry;
}

// One folder at a time from `start` (the shared walk of guard/PathWalk.h, unconfined):
// every folder the walk stands in is compared with the folders, and every name it looks
// up with the names the folders have in their parents.
GuardedEntry StateFolderGuard::walk(UniqueFd start, std::string path, GuardedFinalLink finalLink,
                                    GuardedMissing missing) const {
  PathWalkRules rules;
  rules.finalLink = finalLink == GuardedFinalLink::Follow ? FinalLink::Follow : FinalLink::Keep;
  rules.missing = missing == GuardedMissing::Create ? WalkMissing::Create : WalkMissing::Fail;
  rules.confined = false;
  rules.refuse = [this](const struct stat& folder, const std::string& next) -> std::optional<std::string> {
    if (std::optional<std::string> text = folderWithIdentity(folder)) return text;
    // "", "." and ".." name no new entry, so only the folder's own identity counts. Any other name
    // is compared with the names the folders have in that parent.
    if (next.empty() || next == "." || next == "..") return std::nullopt;
    return folderNamedIn(folder, next);
  };
  PathWalkOutcome outcome = walkPath(start.get(), path, rules);
  if (outcome.refusal) return refused(std::move(*outcome.refusal));
  // A walk that ended with neither entry nor error counts as missing.
  if (!outcome.entry) return failed(outcome.error ? outcome.error : ENOENT);
  GuardedEntry entry;
  entry.dir = std::move(outcome.entry->dir);
  entry.name = std::move(outcome.entry->name);
  return entry;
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
    // With O_NOFOLLOW, ELOOP means the entry is now a link. It is walked again from its folder and
    // checked. "." is never a link, so ELOOP there is a real failure.
    if (!fd && errno == ELOOP && entry.name != ".") {
      // A link now, where the walk found none: it is walked and checked too.
      entry = resolveAt(entry.dir.get(), entry.name, GuardedFinalLink::Follow);
      continue;
    }
    if (!fd) {
      opened.error = errno;
      return opened;
    }
    // The check comes after the open, on the descriptor, so a change between the walk and the open
    // cannot slip past it. Returning drops the descriptor and closes it.
    if (std::optional<std::string> where = holdingOpened(fd.get())) {
      opened.refusal = where;
      return opened;
    }
    opened.fd = std::move(fd);
    return opened;
  }
  // The entry turned into a link more than kMaxRetakes times.
  opened.error = ELOOP;
  return opened;
}

StateFolderGuard::Opened StateFolderGuard::openPath(const std::string& path, int flags) const {
  Opened opened;
  // The text is checked first: this also finds a file that is another name of one of the folders'
  // files.
  if (std::optional<std::string> where = holding(path)) {
    opened.refusal = std::move(where);
    return opened;
  }
  return openEntry(resolve(path, GuardedFinalLink::Follow), flags);
}

StateFolderGuard::Opened StateFolderGuard::openRegularFile(const std::string& path) const {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the file is then refused unless
  // it is regular.
  Opened opened = openPath(path, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (opened.fd && (::fstat(opened.fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    opened.fd.reset();
    opened.error = EINVAL;
  }
  return opened;
}

GuardedRead readThroughGuard(const StateFolderGuard& guard, const std::string& path, std::size_t maxBytes) {
  GuardedRead read;
  StateFolderGuard::Opened opened = guard.openRegularFile(path);
  read.refusal = std::move(opened.refusal);
  if (!opened.fd) {
    // A refusal leaves error at 0, so callers tell the two apart.
    read.error = read.refusal ? 0 : opened.error;
    return read;
  }
  read.content = readFdToEnd(opened.fd.get(), maxBytes);
  if (!read.content) read.error = errno;
  return read;
}

GuardedReplace replaceThroughGuard(const StateFolderGuard& guard, const std::string& path,
                                   std::string_view content) {
  GuardedReplace replaced;
  // Keep: a final link is itself replaced, not followed to where it points. Create: missing
  // folders are made, each checked in turn.
  GuardedEntry entry = guard.resolve(path, GuardedFinalLink::Keep, GuardedMissing::Create);
  if (entry.refusal) {
    replaced.refusal = std::move(entry.refusal);
    return replaced;
  }
  if (!entry.dir) {
    replaced.failure = std::strerror(entry.error ? entry.error : ENOENT);
    return replaced;
  }
  // A path ending in "/", "." or ".." names a folder, which cannot be rewritten as a file.
  if (entry.name == ".") {
    replaced.failure = std::strerror(EISDIR);
    return replaced;
  }
  replaced.failure = replaceFileAt(entry.dir.get(), entry.name, content);
  return replaced;
}

std::optional<std::string> StateFolderGuard::holding(const std::string& path) const {
  // The tools follow a final link even when it leads nowhere yet (a new file goes there).
  const fs::path reached = reachedPath(followFinalLinks(path).value_or(path));
  if (std::optional<std::string> folder = folderOf(reached)) return folder;
  struct stat info {};
  // stat follows a final link. When nothing is there, no other name can exist.
  if (::stat(reached.c_str(), &info) != 0) return std::nullopt;
  return folderOfFile(info);
}

std::optional<std::string> StateFolderGuard::holdingOpened(int fd) const {
  // The /proc files are refused before any look at where they lie.
  if (isOwnProcessFile(fd)) return std::string("this process's own files on /proc (they hold its keys)");
  if (isProcessEnvironmentFile(fd))
    return std::string("the environment of a process on /proc (it holds the keys the process was started with)");
  std::error_code ec;
  // The place the system gives for the open file. When it cannot be had, only the identity checks
  // below apply.
  const fs::path opened = openedPath(fd, ec);
  if (!ec && opened.is_absolute()) {
    if (std::optional<std::string> folder = folderOf(opened)) return folder;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  if (std::optional<std::string> folder = folderWithIdentity(info)) return folder;
  // A folder is climbed through its parents; a file has only its other names to check.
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
// name need the search, and the listing of the folders is taken once for all of them.
std::optional<std::string> StateFolderGuard::folderOfFile(const struct stat& info) const {
  // A file with one name has no other name, so the listing is needed only for regular files with
  // two or more links.
  if (!S_ISREG(info.st_mode) || info.st_nlink < 2) return std::nullopt;
  // Taken at most once for this guard, and then kept even if the folders change.
  if (!files_) files_ = stateFolderFiles(folders_);
  // Matched by device and inode, the key the listing stores for each regular file.
  if (files_->count({info.st_dev, info.st_ino}) == 0) return std::nullopt;
  return std::string("the program's own folder (the file is another name of a file there)");
}

}  // namespace deze
