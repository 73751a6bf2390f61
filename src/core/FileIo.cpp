/*
 * Implements the whole-file reads, appends and atomic rewrites over raw POSIX descriptors, each
 * held by a UniqueFd so it closes on every early return. An atomic rewrite fills and syncs a
 * uniquely named temporary file beside the target, renames it over the target, and unlinks it on
 * any failure. Reads retry interrupted calls and give nullopt rather than partial data when a read
 * fails.
 */
#include "core/FileIo.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/UniqueFd.h"

namespace deze {
namespace {

// A write may take fewer bytes than asked, so the loop drops what was written and sends the rest;
// EINTR is retried, not treated as failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string temporaryNameFor(const std::string& path) {
  // The process id and the counter together keep names apart between threads and between
  // processes.
  static std::atomic<unsigned long> counter{0};
  const size_t slash = path.rfind('/');
  // Same folder as the target, so the rename stays within one file system: "/a/usage.json" gives
  // "/a/.usage.json.tmp.<pid>.1".
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

}  // namespace

bool writeFileAtomic(const std::string& path, std::string_view content, FileAccess access) {
  const std::string temporary = temporaryNameFor(path);
  // OwnerOnly gets 0600; every other access value gets 0666, less the umask.
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  // O_EXCL makes the open fail rather than reuse a file already at that name.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) {
    spdlog::error("Could not create {}: {}", temporary, std::strerror(errno));
    return false;
  }
  // The fsync puts the content on disk before the rename points the name at it.
  if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
    spdlog::error("Could not write {}: {}", temporary, std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  // release stops UniqueFd from closing again; a failing close can report a lost write.
  if (::close(fd.release()) != 0) {
    spdlog::error("Could not write {}: {}", temporary, std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    spdlog::error("Could not replace {}: {}", path, std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool appendToFile(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd) {
    spdlog::error("Could not open {}: {}", path, std::strerror(errno));
    return false;
  }
  if (!writeAll(fd.get(), content)) {
    spdlog::error("Could not append to {}: {}", path, std::strerror(errno));
    return false;
  }
  return true;
}

std::optional<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  std::string data;
  if (S_ISREG(info.st_mode) && info.st_size > 0) data.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, LinkPolicy links) {
  // O_NONBLOCK lets the open return at once on a FIFO, which fstat then rejects.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (links == LinkPolicy::NoFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string data;
  // At most the size seen by fstat: maxBytes 4096 and a 10-byte file give a 10-byte buffer.
  data.resize(std::min<std::size_t>(maxBytes, static_cast<std::size_t>(info.st_size)));
  std::size_t filled = 0;
  while (filled < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // A file that shrank after fstat ends the loop early, and the result is cut to what arrived.
  data.resize(filled);
  return data;
}

}  // namespace deze
