#pragma once
// The program's own per-user folders: ".reveruroz" below each home a store may use,
// holding the stored key, the platform login, the serve settings, the access token, the
// custom tools, the sessions, the model cache and the usage ledger. The stores and the
// custom-tool routes write there; the file tools offered to the model neither read nor
// write there, since a file written there can be a tool that runs at the next start and
// a file read there can be a key.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/FileIdentity.h"
#include "files/UniqueFd.h"
#include "guard/StateFolderFiles.h"

namespace deze {

// What a path led to, resolved once from the root by the guard: the folder that holds
// the final entry, opened and checked, and the entry's name in it ("." when the path
// ends in "/", "." or ".."; a final folder is named in its parent like any entry, and
// checked when it is opened). Everything after the check goes through `dir`, so a folder
// of the way swapped for a link meanwhile changes nothing of what was checked.
struct GuardedEntry {
  UniqueFd dir;
  std::string name;
  std::optional<std::string> refusal;  // set when the path leads into one of the folders
  int error = 0;                       // errno of a failure to resolve; 0 with `dir` valid

  bool ok() const { return static_cast<bool>(dir) && !refusal; }
};

enum class GuardedFinalLink { Follow, Keep };
enum class GuardedMissing { Fail, Create };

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

  // Resolves `path` (relative names from the current directory) one component at a
  // time: each folder is opened without following a link, relative to the one before,
  // and compared by device and inode with the folders (and, for one not made yet, by
  // its name in its parent); a link is read and its text walked in its place, so a link
  // never leads into a folder unchecked. A final link is followed as `finalLink` says;
  // missing folders on the way fail (ENOENT) or are made, each checked in turn.
  GuardedEntry resolve(const std::string& path, GuardedFinalLink finalLink = GuardedFinalLink::Follow,
                       GuardedMissing missing = GuardedMissing::Fail) const;

  // The same for `name` taken from the open folder `dirFd` (already checked).
  GuardedEntry resolveAt(int dirFd, const std::string& name, GuardedFinalLink finalLink) const;

  // Opens the entry with `flags` (O_NOFOLLOW added): when it became a link after the
  // walk, the link is resolved and checked again. The opened file is checked as
  // holdingOpened does; `refusal` is then set and the descriptor closed.
  struct Opened {
    UniqueFd fd;
    std::optional<std::string> refusal;
    int error = 0;
  };
  Opened openEntry(GuardedEntry entry, int flags) const;

  // The whole way of a path named from outside, for every file tool and every
  // workspace file read or written for the model: the name looked at first (holding:
  // it also tells another name of a file of the folders), then resolved on descriptors
  // (resolve) and opened (openEntry, so the opened file is checked too).
  Opened openPath(const std::string& path, int flags) const;

  // openPath for reading a regular file (O_RDONLY | O_NONBLOCK): anything else (a FIFO,
  // a device, a folder) fails with EINVAL, since reading it could block or never end.
  Opened openRegularFile(const std::string& path) const;

  // Whether the open folder is one of the folders or lies below one: the folder and
  // each of its parents, through "..", compared by device and inode.
  std::optional<std::string> holdingFolder(int dirFd) const;

  // Called with the path at the start of every resolve (after any look at the name) and
  // at its end, before the caller uses what it got: the seam where a test swaps a folder
  // of the path for a link between a check and what follows it.
  enum class Seam { BeforeWalk, AfterWalk };
  static void setResolveHook(std::function<void(Seam, const std::string&)> hook);

 private:
  std::optional<std::string> folderOf(const std::filesystem::path& canonical) const;
  std::optional<std::string> folderOfFile(const struct stat& info) const;

  // A folder by its identity, and by its parent's identity and its name there (so that
  // one not made yet is known too); an identity is missing when it could not be taken.
  struct FolderIdentity {
    std::string text;
    std::optional<FileIdentity> self;
    std::optional<FileIdentity> parent;
    std::string name;
  };
  std::optional<std::string> folderWithIdentity(const struct stat& info) const;
  std::optional<std::string> folderNamedIn(const struct stat& parent, const std::string& name) const;
  GuardedEntry walk(UniqueFd start, std::string path, GuardedFinalLink finalLink, GuardedMissing missing) const;

  std::vector<std::filesystem::path> folders_;
  std::vector<FolderIdentity> identities_;
  // The regular files below the folders, by device and inode; taken (from the
  // process's kept listing, checked again) when a file with several names is first
  // examined, and kept for this guard's life.
  mutable std::shared_ptr<const FileKeys> files_;
};

// At most `maxBytes` of the regular file at `path`, read through the guard's openRegularFile
// and only through its descriptor. `refusal` names the place of the program's own the
// path leads into; `error` is the errno of any other failure (ENOENT: missing).
struct GuardedRead {
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  int error = 0;
};
GuardedRead readThroughGuard(const StateFolderGuard& guard, const std::string& path, std::size_t maxBytes);

// Rewrites the file at `path` whole (a temporary file renamed over the name, a link at
// the name itself replaced), in its folder as the guard resolves it; missing folders
// on the way are made, each checked. `failure` is "" on success; `refusal` as above.
struct GuardedReplace {
  std::string failure;
  std::optional<std::string> refusal;
  bool ok() const { return failure.empty() && !refusal; }
};
GuardedReplace replaceThroughGuard(const StateFolderGuard& guard, const std::string& path,
                                   std::string_view content);

}  // namespace deze
