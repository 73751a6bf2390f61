#pragma once
// The program's own per-user folders: ".reveruroz" below each home a store may use,
// holding the stored key, the platform login, the serve settings, the access token, the
// custom tools, the sessions, the model cache and the usage ledger. The stores and the
// custom-tool routes write there; the file tools offered to the model neither read nor
// write there, since a file written there can be a tool that runs at the next start and
// a file read there can be a key.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace deze {

class StateFolderGuard {
 public:
  // Takes the folders as the environment names them now (HOME, its fallbacks, and the
  // current directory's ".reveruroz" that the stores use without a home).
  StateFolderGuard();

  // What holds `path` when it leads into one of the folders, as the system opens it:
  // every link (a final one too) and ".." taken where they lead, parts that do not
  // exist yet taken as written; or when the file there is another name (a hard link)
  // of a file inside one. The text names the place for a refusal; nullopt when none.
  std::optional<std::string> holding(const std::string& path) const;

  // The same for what is already open: its real place as the system knows it, its other
  // names, and this process's own files on /proc (its environment holds its keys).
  std::optional<std::string> holdingOpened(int fd) const;

  // Whether a path already in canonical form (absolute, links resolved) lies inside one.
  bool holdsCanonical(const std::filesystem::path& canonical) const;

 private:
  std::optional<std::string> folderOf(const std::filesystem::path& canonical) const;
  std::optional<std::string> folderOfFile(const struct stat& info) const;

  std::vector<std::filesystem::path> folders_;
  // The regular files below the folders, by device and inode; read when a file with
  // several names is first examined.
  mutable std::optional<std::set<std::pair<dev_t, ino_t>>> files_;
};

}  // namespace deze
