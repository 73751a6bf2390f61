#include "guard/StateFolderFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "files/FileIdentity.h"
#include "files/UniqueFd.h"

namespace deze {
namespace {

namespace fs = std::filesystem;

// A folder's times come from a clock that steps in ticks of a few milliseconds: a
// change made in the same tick as the look at the folder leaves its times as they
// were. A folder changed this recently is therefore never taken as settled.
constexpr std::int64_t kUnsettledNanoseconds = 1'000'000'000;

// One folder of a listing as it was looked at before its entries were read: missing,
// or which folder and in which state.
std::atomic<bool> gWatches{true};

struct FolderStamp {
  std::string path;
  bool present = false;
  FileIdentity identity;
  bool unsettled = false;
};

// A listing and how it learns of a change: an inotify instance watching every folder
// listed (and the parent of each listed root, for the root's own name), whose events
// come with the very call that changed a folder, so an empty queue means nothing
// changed; where no instance or watch can be had, the stamps of the folders, each
// looked at again.
struct Listing {
  std::vector<FolderStamp> folders;
  std::shared_ptr<const FileKeys> files;
  UniqueFd changes;
  // Watches of a root's parent, by their descriptor: only events of the root's name count.
  std::map<int, std::string> parentWatches;
  std::uint64_t lastUse = 0;
};

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;

// Watches the folder open at `dirFd` (by its /proc name, so it is the folder opened);
// false, and the instance given up, when no watch can be had (the user's limit).
void watchFolder(Listing& listing, int dirFd) {
  if (!listing.changes) return;
  const std::string name = "/proc/self/fd/" + std::to_string(dirFd);
  if (::inotify_add_watch(listing.changes.get(), name.c_str(), kEntryEvents | kSelfEvents | IN_ONLYDIR) < 0)
    listing.changes.reset();
}

void watchParentOf(Listing& listing, const fs::path& root) {
  if (!listing.changes) return;
  const int watch = ::inotify_add_watch(listing.changes.get(), root.parent_path().c_str(),
                                        kEntryEvents | kSelfEvents | IN_ONLYDIR);
  if (watch < 0) {
    listing.changes.reset();
    return;
  }
  listing.parentWatches[watch] = root.filename().string();
}

// Whether the queued events (read to its end) leave the listing as it is.
bool noChangeQueued(Listing& listing) {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(listing.changes.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) return false;
      const auto parent = listing.parentWatches.find(event->wd);
      if (parent == listing.parentWatches.end()) return false;  // a listed folder changed
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      // The parent itself moved or went, or the root's own name came or went.
      if (name.empty() || name == parent->second) return false;
    }
  }
}


std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FolderStamp stampOf(const std::string& path, const struct stat* info, std::int64_t now) {
  FolderStamp stamp;
  stamp.path = path;
  if (!info) return stamp;
  stamp.present = true;
  stamp.identity = FileIdentity::of(*info);
  // A change of its entries moves a folder's modification time.
  stamp.unsettled = now - stamp.identity.modifiedNanoseconds < kUnsettledNanoseconds;
  return stamp;
}

// Whether the folder is still as the stamp says: one stat, no link followed.
bool stillAsStamped(const FolderStamp& stamp) {
  if (stamp.unsettled) return false;
  struct stat info {};
  const bool present = ::lstat(stamp.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (!present) return !stamp.present;
  return stamp.present && FileIdentity::of(info) == stamp.identity;
}

bool stillCurrent(Listing& listing) {
  if (listing.changes) return noChangeQueued(listing);
  for (const FolderStamp& stamp : listing.folders)
    if (!stillAsStamped(stamp)) return false;
  return true;
}

// Lists the folder open at `dirFd` (named `path`) and every folder below it, links
// not followed: each stamped before its entries are read, so a change while it is
// read shows at the next check.
void listFolder(UniqueFd dirFd, const std::string& path, std::int64_t now, Listing& listing, FileKeys& files,
                std::size_t depth) {
  struct stat info {};
  if (::fstat(dirFd.get(), &info) != 0) return;
  listing.folders.push_back(stampOf(path, &info, now));
  watchFolder(listing, dirFd.get());
  // A tree deeper than this is none of the program's making; its depths are not listed.
  if (depth > 64) return;
  const int listingFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
  if (!dir) {
    if (listingFd >= 0) ::close(listingFd);
    return;
  }
  std::vector<std::string> subfolders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entryInfo {};
    if (::fstatat(dirFd.get(), name.c_str(), &entryInfo, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(entryInfo.st_mode)) files.insert({entryInfo.st_dev, entryInfo.st_ino});
    if (S_ISDIR(entryInfo.st_mode)) subfolders.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : subfolders) {
    UniqueFd next(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) listFolder(std::move(next), path + "/" + name, now, listing, files, depth + 1);
  }
}

Listing listFolders(const std::vector<fs::path>& folders) {
  Listing listing;
  if (gWatches) listing.changes.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  auto files = std::make_shared<FileKeys>();
  const std::int64_t now = nowNanoseconds();
  // Watched before anything is read: a change while the listing is taken shows next time.
  for (const fs::path& folder : folders) watchParentOf(listing, folder);
  for (const fs::path& folder : folders) {
    UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
      listing.folders.push_back(stampOf(folder.string(), nullptr, now));
      continue;
    }
    listFolder(std::move(dirFd), folder.string(), now, listing, *files, 0);
  }
  listing.files = std::move(files);
  return listing;
}

// The listings kept: a process uses one set of folders, or a few while its environment
// changes (tests); the least used of more than these is given up with its instance.
constexpr std::size_t kKeptListings = 4;

std::mutex gListingsMutex;
std::map<std::vector<fs::path>, Listing> gListings;
std::uint64_t gUses = 0;
std::atomic<std::size_t> gListingsTaken{0};

void keepFewListings() {
  while (gListings.size() > kKeptListings) {
    auto oldest = gListings.begin();
    for (auto it = gListings.begin(); it != gListings.end(); ++it)
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    gListings.erase(oldest);
  }
}

}  // namespace

std::shared_ptr<const FileKeys> stateFolderFiles(const std::vector<fs::path>& folders) {
  // Held while a listing is taken: threads that need the same one wait for it instead
  // of each taking their own.
  std::lock_guard<std::mutex> lock(gListingsMutex);
  auto kept = gListings.find(folders);
  if (kept != gListings.end() && stillCurrent(kept->second)) {
    kept->second.lastUse = ++gUses;
    return kept->second.files;
  }
  Listing fresh = listFolders(folders);
  ++gListingsTaken;
  fresh.lastUse = ++gUses;
  std::shared_ptr<const FileKeys> files = fresh.files;
  gListings[folders] = std::move(fresh);
  keepFewListings();
  return files;
}

void setStateFolderWatches(bool on) {
  std::lock_guard<std::mutex> lock(gListingsMutex);
  gWatches = on;
  gListings.clear();
}

std::size_t stateFolderListingsTaken() { return gListingsTaken.load(); }

}  // namespace deze
