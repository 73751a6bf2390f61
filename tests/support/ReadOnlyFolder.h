#pragma once
// Makes a folder take no new entry, rename or removal while the object lives, as a
// read-only state folder does, whoever runs the test: the immutable attribute for the
// superuser (whom permission bits do not stop), a mode without write permission for
// anyone else. active() is false where neither could be set (a file system without the
// attribute); the folder is given back as it was either way.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace deze::test {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      struct stat info {};
      if (::stat(path_.c_str(), &info) != 0) return;
      savedMode_ = info.st_mode & 07777;
      active_ = ::chmod(path_.c_str(), savedMode_ & ~0222) == 0;
      return;
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    active_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ReadOnlyFolder() {
    if (active_ && fd_ < 0) ::chmod(path_.c_str(), savedMode_);
    if (active_ && fd_ >= 0) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool active() const { return active_; }

 private:
  std::string path_;
  int fd_ = -1;
  mode_t savedMode_ = 0;
  bool active_ = false;
};

}  // namespace deze::test
