#pragma once
// Keeps names that come from outside (a request, a tool call) inside one folder. Files
// are opened relative to a descriptor of the folder, so that no component of a name,
// no symbolic link and no ".." can lead out of it, even while another process swaps
// directories and links under the name; what was opened is then used through its
// descriptor only. Also: the one whole-component containment test of two paths, the
// NUL test of outside names, and the identity test of the per-user credential files.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "files/FileIdentity.h"
#include "files/UniqueFd.h"

namespace deze {

// Whether `path` is `folder` or lies below it, compared by whole components (so
// /a/ws2 is not inside /a/ws). Both should be absolute and normal, e.g. canonical.
bool pathWithin(const std::filesystem::path& path, const std::filesystem::path& folder);

// The components of a path, "" and "." dropped; a trailing "/" or "/." becomes a last
// "." (the path must lead to a folder). ".." is kept: the caller resolves it.
std::deque<std::string> pathComponents(std::string_view name);

// The text of the link `name` in the folder `dir`; none when it is no link or cannot be read.
std::optional<std::string> readLinkAt(int dir, const std::string& name);

// Whether a JSON value from outside holds a NUL in an object key or in a string that
// names something (a path, a session, a model, a node). The free text of members
// named "content", "message", "old_string", "new_string", "text", "query", "search" or
// "replace" is data, not a name, and may hold any character.
bool jsonNamesHoldNul(const nlohmann::json& value);

// The entry that a name leads to: the folder that holds it (opened for lookups only)
// and its name there. `name` is "." when the name leads to a folder itself. `way` is
// the holding folder's path below the confining folder ("" for that folder itself),
// spelled by the names the walk went through, so it is whole however deep it lies.
struct BeneathEntry {
  UniqueFd dir;
  std::string name;
  std::string way;
};

// What a name led to when opened beneath a folder, and its path relative to that
// folder ("." for the folder itself, "/" as separator, links resolved): whole however
// deep the file lies, never empty when `fd` is valid.
struct OpenedBeneath {
  UniqueFd fd;
  std::string path;
};

// How many folders deep a name may lead; a deeper one fails with ENAMETOOLONG.
inline constexpr std::size_t kMaxConfinedDepth = 4096;

// The limits of every walk of a name one component at a time (this one's and the
// folder guard's): the links followed for one name (the system's own limit), and how
// often a name is walked again from the start when its entries change kind under the
// walk (a link swapped for a folder) before it counts as missing.
inline constexpr int kMaxLinkHops = 40;
inline constexpr int kMaxRetakes = 8;

// The description of a failure of ConfinedFolder for an answer or a message.
std::string confinementErrorText(int error);

enum class FinalLink { Follow, Keep };
enum class MissingFolders { Fail, Create };

// A folder opened once, to which outside names are then confined. Failures set
// errno: EXDEV when a name (or a link on its way) leads out of the folder, ENOENT or
// ENOTDIR when a folder on its way is missing, ELOOP for too many links, ENAMETOOLONG
// for a name that leads deeper than kMaxConfinedDepth folders. A name whose entries
// change kind while it is walked (a link swapped for a folder) is walked again from
// the start, a few times, and then counts as missing (ENOENT).
class ConfinedFolder {
 public:
  // Opens `folder` itself (links followed) and keeps its canonical path.
  explicit ConfinedFolder(const std::string& folder);

  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Opens what `name` leads to with `flags` (O_CREAT is not for this: use locate),
  // links that stay inside followed. An absolute name is taken when its text lies
  // inside the folder's canonical path. Invalid (errno set) on failure.
  UniqueFd open(const std::string& name, int flags) const;

  // As open, with the path of what was opened relative to this folder. The system's
  // own account of the path is taken when it has one inside this folder; else (a path
  // longer than it spells, a folder moved meanwhile) the name is walked and the path
  // spelled from the names the walk went through.
  OpenedBeneath openWithPath(const std::string& name, int flags) const;

  // The entry `name` leads to, every link on the way followed and a final one as
  // `finalLink` says; a missing final entry is fine (it is where a new file goes).
  // With MissingFolders::Create, the missing folders on the way are made, but only
  // once the whole name is known to stay inside. nullopt (errno set) on failure.
  std::optional<BeneathEntry> locate(const std::string& name, FinalLink finalLink,
                                     MissingFolders missing = MissingFolders::Fail) const;

  // The folder `name` leads to inside this one, made with its missing parents when
  // `missing` says so; invalid (errno set) when it leads out or is no folder.
  ConfinedFolder subfolder(const std::string& name, MissingFolders missing) const;

  // Turns the kernel's own confinement (openat2 with RESOLVE_BENEATH) off for the
  // process, so that the component walk used where the kernel lacks it is exercised.
  static void useKernelResolution(bool use);

 private:
  ConfinedFolder() = default;
  std::optional<std::string> relativeName(const std::string& name) const;
  std::optional<std::string> pathBelow(int fd) const;
  OpenedBeneath openByWalk(const std::string& relative, int flags) const;

  UniqueFd fd_;
  std::filesystem::path path_;
};

// Whether the opened file is one of the per-user credential files (the stored key, the
// platform login, the serve settings, the access token) in any state folder the
// stores may use; compared by device and inode, so a hard link or a link counts too.
bool isCredentialFile(const struct stat& opened);

// Whether the opened file is one of this process's own files on the process file
// system (/proc/self/..., /proc/<own pid>/..., /proc/thread-self/..., a thread's own
// folder): they hold its environment, with the keys it was started with, and its
// memory. Refused as the credential files are, whatever the workspace is.
bool isOwnProcessFile(int fd);

// Whether the opened file is the environment file of any process or thread on the
// process file system (/proc/<pid>/environ, /proc/<pid>/task/<tid>/environ, through any
// name or mount of it): a parent shell's holds the keys it exported. Told from the
// opened file itself: its file system and its name as the system knows it.
bool isProcessEnvironmentFile(int fd);

// The path of an open descriptor as the system knows it now (links resolved); empty,
// with `ec` set, when the system cannot tell.
std::filesystem::path openedPath(int fd, std::error_code& ec);
inline std::filesystem::path openedPath(int fd) {
  std::error_code ignored;
  return openedPath(fd, ignored);
}

// Whether the entry `name` of the opened folder `dirFd` is a credential file, or would
// become one when created (the folder is a state folder and the name a credential
// file's name), or the folder is one of this process's own.
bool isCredentialEntry(int dirFd, const std::string& name);

}  // namespace deze
