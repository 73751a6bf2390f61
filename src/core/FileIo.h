#pragma once
// File helpers shared by every store and by the file tools: whole-file reads, atomic
// rewrites, appends.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace deze {

enum class FileAccess {
  Default,       // 0666 less the umask, like any new file
  OwnerOnly,     // 0600 from the first byte: for files that hold a credential
  KeepReplaced,  // the permission bits (and, where allowed, the owner) of the file replaced;
                 // Default when there is none
  Exactly,       // the bits given in WriteOptions::mode, whatever the umask
};

// Whether a final symbolic link in a path is followed.
enum class LinkPolicy { Follow, NoFollow };

struct WriteOptions {
  FileAccess access = FileAccess::Default;
  mode_t mode = 0;  // with FileAccess::Exactly
  // NoFollow: a link at the path is itself replaced by the new file, so nothing outside
  // the path's own folder is ever written. Follow: the file the link leads to is
  // replaced in its own folder, as writing through the link would have changed it.
  LinkPolicy links = LinkPolicy::NoFollow;
};

// Rewrites `path` whole: a new temporary file in the same folder is written, flushed
// and renamed over the old name, so a failure or a crash leaves the old file (or no
// file) in place and never a half-written one. Only the temporary file, which this
// call created, has its mode set. Returns the reason of a failure ("" on success) and
// logs nothing; the temporary file never outlives a failure.
std::string replaceFile(const std::string& path, std::string_view content, const WriteOptions& options = {});

// replaceFile with the given access, links not followed; false and a log on failure.
bool writeFileAtomic(const std::string& path, std::string_view content,
                     FileAccess access = FileAccess::Default);

// Appends `content` to `path`, creating it when missing. False and a log on failure.
bool appendToFile(const std::string& path, std::string_view content);

// Writes all of `data` to the descriptor, retrying interrupted and partial writes.
// False (errno set by the failed write) when a write fails.
bool writeAllToFd(int fd, std::string_view data);

// The whole file, or nullopt when it cannot be opened or read (nothing is logged).
std::optional<std::string> readFile(const std::string& path);

// Reads at most `maxBytes` of a regular file, without following a final symbolic link
// when `links` is NoFollow. nullopt for a missing file, a FIFO, a device or a
// directory, so a caller never blocks on or pulls in something that is not a file.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           LinkPolicy links = LinkPolicy::Follow);

}  // namespace deze
