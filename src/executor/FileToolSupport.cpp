#include "executor/FileToolSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Paths.h"
#include "core/Utf8.h"
#include "executor/ToolExecutor.h"

namespace deze::filetools {

std::string resolve(const ToolExecutor& executor, const std::string& path) {
  return resolveWorkspacePath(executor.workspace, path);
}

std::string errnoText() { return std::strerror(errno); }

std::string shownPath(const std::string& path) { return isValidUtf8(path) ? path : sanitizeUtf8(path); }

UniqueFd openRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  return fd;
}

namespace {

std::string refusal(const std::string& path, const std::string& where) {
  return fixedError("Refused: " + shownPath(path) + " is inside " + where +
                    ": the file tools neither read nor write the program's own files (keys, settings, custom "
                    "tools, sessions)");
}

}  // namespace

std::optional<std::string> refusalOf(const StateFolderGuard& guard, const std::string& path) {
  const std::optional<std::string> where = guard.holding(path);
  if (!where) return std::nullopt;
  return refusal(path, *where);
}

std::optional<std::string> refusalOfOpened(const StateFolderGuard& guard, int fd, const std::string& path) {
  const std::optional<std::string> where = guard.holdingOpened(fd);
  if (!where) return std::nullopt;
  return refusal(path, *where);
}

std::optional<std::string> readAll(int fd) {
  std::string content;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace deze::filetools
