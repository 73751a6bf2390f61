#pragma once
// The one record of what stat tells about a file: which file it is (device and inode)
// and which state of it (size, times, mode, owner). Caches compare the whole record to
// know that a file changed (a rewrite by rename gives a new inode, an edit in place new
// times or size); walks compare only which file it is (a folder gains entries while it
// is walked).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace deze {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedNanoseconds = 0;
  mode_t mode = 0;
  uid_t owner = 0;

  static FileIdentity of(const struct stat& info) {
    const auto nanoseconds = [](const timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return {info.st_dev,  info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
            info.st_mode, info.st_uid};
  }

  // The same file, whatever its state.
  bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  std::pair<dev_t, ino_t> key() const { return {device, inode}; }

  bool operator==(const FileIdentity&) const = default;
};

// Whether two stats are of one file (device and inode).
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The identity of what `fd` holds open; nullopt when fstat fails.
inline std::optional<FileIdentity> identityOfOpened(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileIdentity::of(info);
}

// The identity of what `path` names, a final link followed (stat); nullopt when it
// cannot be examined (missing, for one).
inline std::optional<FileIdentity> identityOfPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity::of(info);
}

}  // namespace deze
