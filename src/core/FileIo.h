#pragma once
// File helpers shared by every store: whole-file reads, atomic rewrites, appends.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace deze {

enum class FileAccess {
  Default,    // 0666 less the umask, like any new file
  OwnerOnly,  // 0600 from the first byte: for files that hold a credential
};

// Rewrites `path` whole: a temporary file in the same folder is written, flushed and
// renamed over the old one, so a failure or a crash leaves the old file untouched.
// Returns false and logs the reason on any failure; the temporary file is removed.
bool writeFileAtomic(const std::string& path, std::string_view content,
                     FileAccess access = FileAccess::Default);

// Appends `content` to `path`, creating it when missing. False and a log on failure.
bool appendToFile(const std::string& path, std::string_view content);

// The whole file, or nullopt when it cannot be opened or read (nothing is logged).
std::optional<std::string> readFile(const std::string& path);

// Reads at most `maxBytes` of a regular file, without following a final symbolic link
// when `followLinks` is false. nullopt for a missing file, a FIFO, a device or a
// directory, so a caller never blocks on or pulls in something that is not a file.
enum class LinkPolicy { Follow, NoFollow };
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           LinkPolicy links = LinkPolicy::Follow);

}  // namespace deze
