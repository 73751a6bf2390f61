#include "files/FileIo.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "files/UniqueFd.h"

namespace deze {
namespace {

std::string temporaryNameFor(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string suffix = ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  // A file whose name is near the longest allowed still gets a temporary name that fits.
  const std::size_t room = NAME_MAX - 1 - suffix.size();
  if (name.size() > room) name.resize(room);
  return dir + "." + name + suffix;
}

constexpr int kMaxPathLinkHops = 40;  // the system's own limit for one path

}  // namespace

std::optional<std::string> followFinalLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxPathLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) return current;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() != '/') {
      const std::size_t slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return std::nullopt;
}

namespace {

// The file a KeepReplaced write takes its mode and owner from; nullopt when there is
// no regular file to replace (the new one is then made like any new file).
std::optional<struct stat> replacedFile(int dirFd, const std::string& name, FileAccess access) {
  struct stat replaced {};
  if (access != FileAccess::KeepReplaced || ::fstatat(dirFd, name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(replaced.st_mode))
    return std::nullopt;
  return replaced;
}

mode_t creationMode(FileAccess access, bool modeSetAfterwards) {
  // A mode that is set afterwards starts private, so the content is never readable by
  // others in between.
  return access == FileAccess::OwnerOnly || modeSetAfterwards ? 0600 : 0666;
}

// Gives the temporary file the mode (and, best effort, the owner) it must have before
// it takes the old name. False with errno set when the mode cannot be set.
bool applyAccess(int fd, const std::optional<struct stat>& replaced, const WriteOptions& options) {
  if (options.access == FileAccess::Exactly) return ::fchmod(fd, options.mode & 07777) == 0;
  if (!replaced) return true;
  struct stat created {};
  if (::fstat(fd, &created) == 0 &&
      (created.st_uid != replaced->st_uid || created.st_gid != replaced->st_gid)) {
    // Only the superuser may hand a file to another owner; anyone else keeps the file as theirs.
    [[maybe_unused]] const int ignored = ::fchown(fd, replaced->st_uid, replaced->st_gid);
  }
  return ::fchmod(fd, replaced->st_mode & 07777) == 0;
}

RewriteResult failureOf(const std::string& what) {
  const int error = errno;
  return RewriteResult{what + ": " + std::strerror(error), error, false};
}

// The regular file at the entry (a link at it is not followed), if there is one.
std::optional<struct stat> regularEntry(int dirFd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return info;
}

// Whether a new file in the old one's place would lose something the user has: the
// old file's other names would keep the old text, and its owner would become the writer.
bool replacingLosesSomething(const struct stat& existing) {
  return existing.st_nlink > 1 || existing.st_uid != ::geteuid();
}

// Whether a failure to create a file means that the folder takes no new file from us.
bool folderIsClosed(int error) { return error == EACCES || error == EPERM; }

// Gives an in-place written file the bits an Exactly write asks for; where it may not
// (another's file), a file readable by no one more than those bits allow still does.
bool exactModeInPlace(int fd, const struct stat& info, mode_t mode) {
  const mode_t wanted = mode & 07777;
  if ((info.st_mode & 07777) == wanted || ::fchmod(fd, wanted) == 0) return true;
  return (info.st_mode & 07777 & ~wanted) == 0;
}

// Copies all of `from` (from its start) into `to` at offset 0 on; the kernel copies
// where it can, else a buffer at a time. The bytes copied, or -1 (errno set).
off_t copyFileContent(int from, int to) {
  off_t in = 0;
  off_t out = 0;
  bool kernelCopy = true;
  char buffer[65536];
  for (;;) {
    if (kernelCopy) {
      const ssize_t n = ::copy_file_range(from, &in, to, &out, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return out;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF &&
          errno != EPERM)
        return -1;
      kernelCopy = false;
    }
    const ssize_t got = ::pread(from, buffer, sizeof buffer, in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return out;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::pwrite(to, buffer + done, static_cast<std::size_t>(got - done), out);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += n;
      out += n;
    }
    in += got;
  }
}

// The size `content` will have once written; -1 (errno set) when it cannot be told.
off_t sizeOf(const WriteSource& content) {
  if (content.fd < 0) return static_cast<off_t>(content.text.size());
  struct stat info {};
  if (::fstat(content.fd, &info) != 0) return -1;
  return info.st_size;
}

// Writes `content` at the start of `fd`; the bytes written, or -1 (errno set).
off_t writeContent(int fd, const WriteSource& content) {
  if (content.fd >= 0) return copyFileContent(content.fd, fd);
  off_t offset = 0;
  const auto size = static_cast<off_t>(content.text.size());
  while (offset < size) {
    const ssize_t n = ::pwrite(fd, content.text.data() + offset, content.text.size() - static_cast<std::size_t>(offset),
                               offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    offset += n;
  }
  return offset;
}

// Overwrites the file at the entry in place: opened without following a link, checked
// to be the very file examined, grown to its new size before anything is overwritten (so
// a full disk fails while the old content is whole), then written and cut to length.
RewriteResult rewriteInPlace(int dirFd, const std::string& name, const std::string& shown,
                             const WriteSource& content, const struct stat& examined,
                             const WriteOptions& options, const InPlaceVeto& veto) {
  if (options.inPlace == InPlace::WhenFolderIsClosed && examined.st_nlink != 1) {
    errno = EMLINK;
    return failureOf("cannot write " + shown + " in place: the file has other names");
  }
  UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failureOf("cannot open " + shown);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failureOf("cannot examine " + shown);
  if (!S_ISREG(info.st_mode) || info.st_dev != examined.st_dev || info.st_ino != examined.st_ino) {
    errno = EAGAIN;
    return failureOf("cannot write " + shown + ": it was replaced meanwhile");
  }
  if (veto) {
    if (std::optional<std::string> reason = veto(fd.get())) {
      errno = EPERM;
      RewriteResult result = failureOf("cannot write " + shown);
      result.failure = "cannot write " + shown + ": " + *reason;
      return result;
    }
  }
  if (options.access == FileAccess::Exactly && !exactModeInPlace(fd.get(), info, options.mode)) {
    errno = EPERM;
    return failureOf("cannot write " + shown + " in place: it is readable by more users than it may be");
  }
  const off_t size = sizeOf(content);
  if (size < 0) return failureOf("cannot write " + shown);
  if (size > info.st_size && ::fallocate(fd.get(), 0, 0, size) != 0) {
    // A file system without preallocation is written without it; no room is a failure
    // while nothing has changed (the grown part is cut off again).
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
      RewriteResult result = failureOf("cannot write " + shown);
      [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), info.st_size);
      return result;
    }
  }
  const off_t written = writeContent(fd.get(), content);
  if (written < 0) {
    RewriteResult result = failureOf("cannot write " + shown + " in place");
    result.partlyWritten = true;
    return result;
  }
  if (::ftruncate(fd.get(), written) != 0 || ::fsync(fd.get()) != 0) {
    RewriteResult result = failureOf("cannot write " + shown + " in place");
    result.partlyWritten = true;
    return result;
  }
  return {};
}

// Replaces the entry `name` of the folder `dirFd` whole; `shown` names it in the reason
// of a failure.
RewriteResult replaceEntry(int dirFd, const std::string& name, const std::string& shown,
                           const WriteSource& content, const WriteOptions& options,
                           const InPlaceVeto& veto = {}) {
  const std::optional<struct stat> existing =
      options.inPlace == InPlace::Never ? std::nullopt : regularEntry(dirFd, name);
  if (existing && options.inPlace == InPlace::WhereNeeded && replacingLosesSomething(*existing)) {
    RewriteResult inPlace = rewriteInPlace(dirFd, name, shown, content, *existing, options, veto);
    // Another's file that the writer may not write but whose folder takes new files, and
    // that has no other name, is replaced as the folder allows.
    const bool mayReplace = !inPlace.failure.empty() && !inPlace.partlyWritten && existing->st_nlink == 1 &&
                            folderIsClosed(inPlace.error);
    if (!mayReplace) return inPlace;
  }

  const std::optional<struct stat> replaced = replacedFile(dirFd, name, options.access);
  const mode_t mode =
      creationMode(options.access, options.access == FileAccess::Exactly || replaced.has_value());

  // The temporary name is new (O_EXCL never opens an existing file or follows a link);
  // a name left by an earlier process is stepped over.
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temporary = temporaryNameFor(name);
    fd.reset(::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    if (existing && folderIsClosed(errno))
      return rewriteInPlace(dirFd, name, shown, content, *existing, options, veto);
    return failureOf("cannot create " + temporary);
  }

  const auto failWith = [&](const std::string& what) {
    RewriteResult result = failureOf(what);
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return result;
  };
  if (!applyAccess(fd.get(), replaced, options)) return failWith("cannot set the mode of " + temporary);
  if (writeContent(fd.get(), content) < 0 || ::fsync(fd.get()) != 0) return failWith("cannot write " + shown);
  if (::close(fd.release()) != 0) return failWith("cannot write " + shown);
  if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) return failWith("cannot replace " + shown);
  return {};
}

}  // namespace

RewriteResult rewriteFile(const std::string& path, std::string_view content, const WriteOptions& options) {
  std::string target = path;
  if (options.links == LinkPolicy::Follow) {
    const std::optional<std::string> followed = followFinalLinks(path);
    if (!followed) {
      errno = ELOOP;
      return failureOf("too many levels of symbolic links: " + path);
    }
    target = *followed;
  }
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failureOf("cannot open the folder " + folder);
  return replaceEntry(dir.get(), name, target, content, options);
}

std::string replaceFile(const std::string& path, std::string_view content, const WriteOptions& options) {
  return rewriteFile(path, content, options).failure;
}

RewriteResult rewriteFileAt(int dirFd, const std::string& name, const std::string& shown, const WriteSource& content,
                            const WriteOptions& options, const InPlaceVeto& veto) {
  return replaceEntry(dirFd, name, shown, content, options, veto);
}

std::string replaceFileAt(int dirFd, const std::string& name, std::string_view content,
                          const WriteOptions& options) {
  return replaceEntry(dirFd, name, name, content, options).failure;
}

CreateOutcome createFileExclusive(const std::string& path, std::string_view content, FileAccess access,
                                  std::string* whyNot) {
  const auto fail = [whyNot](const std::string& what) {
    if (whyNot) *whyNot = what + ": " + std::strerror(errno);
    return CreateOutcome::Failed;
  };
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("cannot open the folder " + folder);
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temporary = temporaryNameFor(name);
    fd.reset(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      creationMode(access, false)));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return fail("cannot create " + temporary);
  const auto failWith = [&](const std::string& what) {
    const CreateOutcome outcome = fail(what);
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return outcome;
  };
  if (writeContent(fd.get(), WriteSource(content)) < 0 || ::fsync(fd.get()) != 0)
    return failWith("cannot write " + path);
  if (::close(fd.release()) != 0) return failWith("cannot write " + path);
  if (::linkat(dir.get(), temporary.c_str(), dir.get(), name.c_str(), 0) != 0) {
    if (errno != EEXIST) return failWith("cannot create " + path);
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return CreateOutcome::Exists;
  }
  ::unlinkat(dir.get(), temporary.c_str(), 0);
  return CreateOutcome::Created;
}

bool writeFileAtomic(const std::string& path, std::string_view content, FileAccess access) {
  WriteOptions options;
  options.access = access;
  const std::string failure = replaceFile(path, content, options);
  if (failure.empty()) return true;
  spdlog::error("Could not write {}: {}", path, failure);
  return false;
}

bool appendToFile(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd) {
    spdlog::error("Could not open {}: {}", path, std::strerror(errno));
    return false;
  }
  if (!writeAllToFd(fd.get(), content)) {
    spdlog::error("Could not append to {}: {}", path, std::strerror(errno));
    return false;
  }
  return true;
}

bool readFdPieces(int fd, const std::function<bool(std::string_view)>& onPiece) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || !onPiece(std::string_view(buffer, static_cast<std::size_t>(n)))) return true;
  }
}

std::optional<std::string> readFdToEnd(int fd, std::size_t maxBytes) {
  std::string data;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    data.reserve(std::min(maxBytes, static_cast<std::size_t>(info.st_size)));
  const bool read = readFdPieces(fd, [&](std::string_view piece) {
    data.append(piece.substr(0, maxBytes - data.size()));
    return data.size() < maxBytes;
  });
  if (!read) return std::nullopt;
  return data;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, LinkPolicy links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (links == LinkPolicy::NoFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return readFdToEnd(fd.get(), maxBytes);
}

bool writeAllToFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace deze
