/*
 * Resolves the paths the file tools are given, makes them printable as UTF-8, and opens or reads
 * files while refusing the program's own folders. Guarded access goes through a StateFolderGuard.
 * resolveGuarded checks the name first and then lets the guard's walk decide. guardedFileAnswer
 * turns the guard's Opened result into a GuardedFile holding a refusal text, a descriptor or an
 * errno. readSourceFile joins a default guard to readAll. readAll reads either plainly or piece by
 * piece while watching a stop flag.
 */
#include "executor/FileToolSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "files/FileIo.h"
#include "files/Paths.h"
#include "text/Utf8.h"

namespace deze::filetools {

std::string resolve(const ToolExecutor& executor, const std::string& path) {
  return resolveWorkspacePath(executor.workspace, path);
}

std::string errnoText() { return std::strerror(errno); }

std::string shownPath(const std::string& path) { return isValidUtf8(path) ? path : sanitizeUtf8(path); }

UniqueFd openRegularFile(const std::string& path) {
  // O_NONBLOCK lets opening a FIFO with no writer return at once, so the type check below runs
  // instead of the open hanging.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  // A failed fstat counts as a refusal too, and a non-regular file's descriptor is dropped in
  // favour of an empty one.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  return fd;
}

std::string refusalAnswer(const std::string& path, const std::string& where) {
  return fixedError("Refused: " + shownPath(path) + " is inside " + where +
                    ": the file tools neither read nor write the program's own files (keys, settings, custom "
                    "tools, sessions)");
}

GuardedPlace resolveGuarded(const StateFolderGuard& guard, const std::string& path, GuardedFinalLink finalLink,
                            GuardedMissing missing) {
  GuardedPlace place;
  // The name is looked at first (it also tells another name of a file of the program's
  // own); then the walk on descriptors decides what is used.
  if (std::optional<std::string> refused = refusalOf(guard, path)) {
    place.refusal = std::move(refused);
    return place;
  }
  // Reached only when the name check passed; the guard's own description of the place becomes the
  // same refusal text.
  place.entry = guard.resolve(path, finalLink, missing);
  if (place.entry.refusal) place.refusal = refusalAnswer(path, *place.entry.refusal);
  return place;
}

namespace {

GuardedFile guardedFileAnswer(StateFolderGuard::Opened opened, const std::string& path) {
  GuardedFile file;
  // The errno is copied even when a refusal is set; callers tell the cases apart by the descriptor
  // and the refusal.
  if (opened.refusal) file.refusal = refusalAnswer(path, *opened.refusal);
  file.fd = std::move(opened.fd);
  file.error = opened.error;
  return file;
}

}  // namespace

GuardedFile openGuarded(const StateFolderGuard& guard, const std::string& path, int flags) {
  return guardedFileAnswer(guard.openPath(path, flags), path);
}

GuardedFile openGuardedRegularFile(const StateFolderGuard& guard, const std::string& path) {
  return guardedFileAnswer(guard.openRegularFile(path), path);
}

SourceFile readSourceFile(const std::string& path) {
  SourceFile source;
  GuardedFile file = openGuardedRegularFile(StateFolderGuard(), path);
  if (file.refusal) {
    source.refusal = std::move(file.refusal);
  } else if (!file.fd) {
    // Only ENOENT and ENOTDIR count as missing; any other open error leaves refusal, missing and
    // content all empty.
    source.missing = file.error == ENOENT || file.error == ENOTDIR;
  } else {
    source.content = readAll(file.fd.get());
  }
  return source;
}

std::optional<std::string> refusalOf(const StateFolderGuard& guard, const std::string& path) {
  const std::optional<std::string> where = guard.holding(path);
  if (!where) return std::nullopt;
  return refusalAnswer(path, *where);
}

std::optional<std::string> refusalOfOpened(const StateFolderGuard& guard, int fd, const std::string& path) {
  const std::optional<std::string> where = guard.holdingOpened(fd);
  if (!where) return std::nullopt;
  return refusalAnswer(path, *where);
}

// Sized from the file's status first, so a large file is held once, not in a string
// that grew by doubling.
std::optional<std::string> readAll(int fd, const std::atomic<bool>* stopFlag) {
  // Without a flag nothing can interrupt the read, so the plain whole-file read is used.
  if (!stopFlag) return readFdToEnd(fd);
  std::string data;
  struct stat info {};
  // A size of 0 or a non-regular type skips the reservation; reading still goes on to the end.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    data.reserve(static_cast<std::size_t>(info.st_size));
  const bool read = readFdPieces(fd, [&](std::string_view piece) {
    data.append(piece);
    return !stopRequested(stopFlag);
  });
  // A stop seen after the last piece still gives nullopt, so a stopped run never gets a partial
  // text.
  if (!read || stopRequested(stopFlag)) return std::nullopt;
  return data;
}

}  // namespace deze::filetools
