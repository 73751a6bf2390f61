#include "guard/Confinement.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "files/Paths.h"
#include "guard/PathWalk.h"
#include "text/AsciiText.h"

namespace deze {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kCredentialNames{"config.json", "auth.json", "settings.json",
                                                           "access_token"};
// A search text and an edit's search and replace texts are matched or written as
// they are, never used as a name.
constexpr std::array<std::string_view, 8> kFreeTextMembers{"content", "message", "old_string", "new_string",
                                                           "text",    "query",   "search",     "replace"};

std::atomic<bool> gKernelResolution{true};

std::vector<std::string> stateFolders() {
  std::vector<std::string> folders;
  for (const std::string& home :
       {userHomeDirectory(), userHomeDirectoryOrFallback(), userHomeDirectoryOrTmp()})
    if (!home.empty()) folders.push_back(stateDirectoryPath(home));
  return folders;
}

// Whether `name` below the process file system's root `procRoot` is this process or
// one of its threads, as that file system numbers them ("self" names the process in
// the numbering of the mount, which may be another namespace's).
bool isOwnProcessFolder(const fs::path& procRoot, const std::string& name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return name == "self" || name == "thread-self";
  std::error_code ec;
  if (fs::read_symlink(procRoot / "self", ec).string() == name) return true;
  struct stat info {};
  return ::stat((procRoot / "self" / "task" / name).c_str(), &info) == 0;
}

// The walk of a name beneath `root` (guard/PathWalk.h): confined, so ".." never goes
// above it and an absolute link must spell a place inside it.
PathWalkRules beneathRules(const fs::path& rootPath, FinalLink finalLink, WalkMissing missing) {
  PathWalkRules rules;
  rules.finalLink = finalLink;
  rules.missing = missing;
  rules.confined = true;
  rules.rootPath = rootPath;
  return rules;
}

std::optional<BeneathEntry> walkBeneath(int root, const fs::path& rootPath, const std::string& name,
                                        FinalLink finalLink, WalkMissing missing) {
  PathWalkOutcome outcome = walkPath(root, name, beneathRules(rootPath, finalLink, missing));
  if (!outcome.entry) errno = outcome.error;
  return std::move(outcome.entry);
}

// The path below the walk's root of what `entry` names.
std::string pathOfEntry(const BeneathEntry& entry) {
  if (entry.name == ".") return entry.way.empty() ? "." : entry.way;
  return entry.way.empty() ? entry.name : entry.way + "/" + entry.name;
}

// The kernel's confinement: RESOLVE_BENEATH refuses ".." above the folder, absolute
// links and magic links (/proc/self/fd/...). Nullopt when the kernel lacks it or
// refused for a reason the walk decides better (an absolute link may lead inside; a
// rename meanwhile asks for a retry).
std::optional<UniqueFd> openWithKernel(int root, const std::string& name, int flags) {
  if (!gKernelResolution.load()) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // A name longer than the system takes at once is walked instead.
  if (errno == ENOSYS || errno == EXDEV || errno == EAGAIN || errno == EPERM || errno == ENAMETOOLONG)
    return std::nullopt;
  return UniqueFd();
}

}  // namespace

// The components of a name, "" and "." dropped; a trailing "/" or "/."
// becomes a last "." (the name must lead to a folder).
std::optional<std::string> readLinkAt(int dir, const std::string& name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(dir, name.c_str(), text.data(), text.size());
  if (length < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::deque<std::string> pathComponents(std::string_view name) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (!parts.empty() && (name.ends_with("/") || name.ends_with("/."))) parts.emplace_back(".");
  return parts;
}

bool pathWithin(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const fs::path& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

bool jsonNamesHoldNul(const nlohmann::json& value) {
  // An explicit stack: outside JSON may nest deeper than the thread's stack would hold.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json& current = *pending.back();
    pending.pop_back();
    if (current.is_string() && holdsNul(current.get_ref<const std::string&>())) return true;
    if (current.is_array()) {
      for (const auto& item : current) pending.push_back(&item);
      continue;
    }
    if (!current.is_object()) continue;
    for (const auto& [key, member] : current.items()) {
      if (holdsNul(key)) return true;
      bool freeText = false;
      for (std::string_view text : kFreeTextMembers) freeText = freeText || key == text;
      if (!freeText) pending.push_back(&member);
    }
  }
  return false;
}

ConfinedFolder::ConfinedFolder(const std::string& folder) {
  std::error_code ec;
  path_ = fs::canonical(folder.empty() ? "." : folder, ec);
  if (ec) {
    errno = ec.value();
    return;
  }
  fd_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

void ConfinedFolder::useKernelResolution(bool use) { gKernelResolution = use; }

std::optional<std::string> ConfinedFolder::relativeName(const std::string& name) const {
  if (name.empty()) return std::string(".");
  if (!name.starts_with("/")) return name;
  return strippedOfRoot(name, path_);
}

UniqueFd ConfinedFolder::open(const std::string& name, int flags) const {
  const std::optional<std::string> relative = relativeName(name);
  if (!relative) {
    errno = EXDEV;
    return UniqueFd();
  }
  if (std::optional<UniqueFd> opened = openWithKernel(fd_.get(), *relative, flags)) return std::move(*opened);
  return openByWalk(*relative, flags).fd;
}

OpenedBeneath ConfinedFolder::openWithPath(const std::string& name, int flags) const {
  const std::optional<std::string> relative = relativeName(name);
  if (!relative) {
    errno = EXDEV;
    return {};
  }
  if (std::optional<UniqueFd> opened = openWithKernel(fd_.get(), *relative, flags)) {
    if (!*opened) return {};
    if (std::optional<std::string> path = pathBelow(opened->get()))
      return {std::move(*opened), std::move(*path)};
  }
  return openByWalk(*relative, flags);
}

// The path of the open `fd` below this folder as the system tells it; nullopt when it
// cannot tell (a path longer than it spells) or tells one elsewhere.
std::optional<std::string> ConfinedFolder::pathBelow(int fd) const {
  std::error_code ec;
  const fs::path opened = openedPath(fd, ec);
  if (ec) return std::nullopt;
  return strippedOfRoot(opened, path_);
}

OpenedBeneath ConfinedFolder::openByWalk(const std::string& relative, int flags) const {
  // Taken again from the start when an entry changes kind under the walk, or the last
  // one was no link when the walk read it and is one now.
  for (int attempt = 0; attempt < kMaxRetakes; ++attempt) {
    PathWalkOutcome walked =
        walkPathOnce(fd_.get(), relative, beneathRules(path_, FinalLink::Follow, WalkMissing::Fail));
    if (!walked.entry) {
      if (walked.kindChanged) continue;
      errno = walked.error;
      return {};
    }
    std::optional<BeneathEntry>& entry = walked.entry;
    UniqueFd fd(::openat(entry->dir.get(), entry->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return {std::move(fd), pathOfEntry(*entry)};
    if (errno != ELOOP) return {};
  }
  errno = ENOENT;
  return {};
}

std::optional<BeneathEntry> ConfinedFolder::locate(const std::string& name, FinalLink finalLink,
                                                   MissingFolders missing) const {
  const std::optional<std::string> relative = relativeName(name);
  if (!relative) {
    errno = EXDEV;
    return std::nullopt;
  }
  if (missing == MissingFolders::Fail)
    return walkBeneath(fd_.get(), path_, *relative, finalLink, WalkMissing::Fail);
  if (!walkBeneath(fd_.get(), path_, *relative, finalLink, WalkMissing::Check)) return std::nullopt;
  return walkBeneath(fd_.get(), path_, *relative, finalLink, WalkMissing::Create);
}

ConfinedFolder ConfinedFolder::subfolder(const std::string& name, MissingFolders missing) const {
  ConfinedFolder inner;
  std::optional<BeneathEntry> entry = locate(name + "/.", FinalLink::Follow, missing);
  if (!entry) return inner;
  inner.path_ = entry->way.empty() ? path_ : path_ / entry->way;
  inner.fd_ = std::move(entry->dir);
  return inner;
}

bool isCredentialFile(const struct stat& opened) {
  for (const std::string& folder : stateFolders()) {
    for (std::string_view name : kCredentialNames) {
      struct stat info {};
      if (::stat((folder + "/" + std::string(name)).c_str(), &info) == 0 && sameFile(info, opened))
        return true;
    }
  }
  return false;
}

std::string confinementErrorText(int error) {
  if (error == ENAMETOOLONG)
    return "path too deep (more than " + std::to_string(kMaxConfinedDepth) + " folders) or a name too long";
  return std::strerror(error);
}

fs::path openedPath(int fd, std::error_code& ec) {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

bool isOwnProcessFile(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return true;  // unknown: refused
  if (system.f_type != PROC_SUPER_MAGIC) return false;
  std::error_code ec;
  const fs::path opened = openedPath(fd, ec);
  if (ec || !opened.is_absolute()) return true;
  // The process folders are the entries right below the process file system's root:
  // the first folder of the path that lies on it.
  fs::path prefix;
  for (auto part = opened.begin(); part != opened.end(); ++part) {
    prefix /= *part;
    struct statfs info {};
    if (::statfs(prefix.c_str(), &info) != 0) return true;
    if (info.f_type != PROC_SUPER_MAGIC) continue;
    const auto process = std::next(part);
    if (process == opened.end()) return false;  // the root itself
    return isOwnProcessFolder(prefix, process->string());
  }
  return true;
}

bool isProcessEnvironmentFile(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return true;  // unknown: refused
  if (system.f_type != PROC_SUPER_MAGIC) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return true;
  if (!S_ISREG(info.st_mode)) return false;
  std::error_code ec;
  const fs::path opened = openedPath(fd, ec);
  return ec || opened.filename() == "environ";
}

bool isCredentialEntry(int dirFd, const std::string& name) {
  struct stat dirInfo {};
  if (::fstat(dirFd, &dirInfo) != 0) return true;  // unknown: refused
  if (isOwnProcessFile(dirFd)) return true;
  for (const std::string& folder : stateFolders()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !sameFile(info, dirInfo)) continue;
    for (std::string_view credential : kCredentialNames)
      if (name == credential) return true;
  }
  struct stat entry {};
  return ::fstatat(dirFd, name.c_str(), &entry, 0) == 0 && isCredentialFile(entry);
}

}  // namespace deze
