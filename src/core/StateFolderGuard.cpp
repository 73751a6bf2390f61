#include "core/StateFolderGuard.h"

#include <unistd.h>

#include <algorithm>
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

}  // namespace

StateFolderGuard::StateFolderGuard() {
  // userHomeDirectory() is "" without a home: the stores then use the current directory's.
  for (const std::string& home :
       {userHomeDirectory(), userHomeDirectoryOrFallback(), userHomeDirectoryOrTmp()}) {
    const fs::path folder = reachedPath(stateDirectoryPath(home));
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
  }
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
  std::error_code ec;
  const fs::path opened = openedPath(fd, ec);
  if (!ec && opened.is_absolute()) {
    if (std::optional<std::string> folder = folderOf(opened)) return folder;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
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
