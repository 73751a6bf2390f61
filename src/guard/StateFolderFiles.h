#pragma once
// Which regular files lie below the program's own folders, by device and inode: the
// guard's way of knowing that a file with several names is one of the folders' files
// under another name. Listing the folders costs by their size (thousands of sessions),
// so the listing is kept for the whole process and only checked again: watches on its
// folders tell of any change (one read per check), or, where none can be had, every
// folder's stamp is looked at (one stat each). A folder that changed, or whose change
// may still fall within the file system's clock step, makes the listing be taken anew.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace deze {

using FileKeys = std::set<std::pair<dev_t, ino_t>>;

// The regular files below `folders` (a missing folder holds none) as they are now:
// the kept listing when no folder of it changed since, else a new one. Safe to call
// from any thread; the set returned stays valid while it is held.
std::shared_ptr<const FileKeys> stateFolderFiles(const std::vector<std::filesystem::path>& folders);

// Whether listings learn of changes through watches (the default); off, the folders'
// stamps alone are looked at, as where the user's limit of watches is reached. For tests.
void setStateFolderWatches(bool on);

// How many listings stateFolderFiles has taken in this process (for tests and
// benchmarks that show a listing is not taken again).
std::size_t stateFolderListingsTaken();

}  // namespace deze
