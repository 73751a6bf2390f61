#pragma once
// File helpers shared by every store and by the file tools: whole-file reads, atomic
// rewrites, appends.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// When an existing file is rewritten in place (its own bytes overwritten) instead of
// being replaced by a new file under its name. A new file is atomic, but it is another
// file: the old one's other names (hard links) keep the old text, an owner other than
// the writer is lost, and a folder that takes no new file refuses it.
enum class InPlace {
  Never,
  // When the file has more than one name or another owner, or the folder takes no new
  // file: what the user's editors do.
  WhereNeeded,
  // Only when the folder takes no new file, and then only into a file with one name that
  // ends up readable by no one the wanted mode leaves out (for copies such as backups,
  // whose name may have been planted).
  WhenFolderIsClosed,
};

// What a rewrite writes: a text in memory, or the whole of an open file (from its
// start to where reading it ends), copied on disk without passing through memory.
struct WriteSource {
  std::string_view text;
  int fd = -1;

  WriteSource(std::string_view content) : text(content) {}     // NOLINT: a text is a source
  WriteSource(const std::string& content) : text(content) {}  // NOLINT: a text is a source
  static WriteSource copyOf(int from) {
    WriteSource source{std::string_view()};
    source.fd = from;
    return source;
  }
};

struct WriteOptions {
  FileAccess access = FileAccess::Default;
  mode_t mode = 0;  // with FileAccess::Exactly
  // NoFollow: a link at the path is itself replaced by the new file, so nothing outside
  // the path's own folder is ever written. Follow: the file the link leads to is
  // replaced in its own folder, as writing through the link would have changed it.
  LinkPolicy links = LinkPolicy::NoFollow;
  InPlace inPlace = InPlace::Never;
};

// When set, a file about to be written in place is first shown to it (opened): a reason
// it returns refuses the write, nothing changed.
using InPlaceVeto = std::function<std::optional<std::string>(int fd)>;

// The outcome of rewriteFile.
struct RewriteResult {
  std::string failure;         // "" on success, else the reason
  int error = 0;               // the errno of the failure
  bool partlyWritten = false;  // an in-place write failed after the file's bytes began to change
};

// Rewrites `path` whole: a new temporary file in the same folder is written, flushed
// and renamed over the old name, so a failure or a crash leaves the old file (or no
// file) in place and never a half-written one. Only the temporary file, which this
// call created, has its mode set. Returns the reason of a failure ("" on success) and
// logs nothing; the temporary file never outlives a failure.
std::string replaceFile(const std::string& path, std::string_view content, const WriteOptions& options = {});

// replaceFile with the outcome in full. An in-place write first takes the room the new
// content needs, so a full disk fails before a byte changes; the file keeps its
// identity, mode and owner.
RewriteResult rewriteFile(const std::string& path, std::string_view content, const WriteOptions& options);

// The path a final symbolic link of `path` leads to, followed link by link as opening it
// would (a missing target is fine: it is where a new file goes); `path` itself when it
// is no link; nullopt for a link cycle.
std::optional<std::string> followFinalLinks(const std::string& path);

// rewriteFile for the entry `name` of the folder open at `dirFd`, which is written
// whatever it is (a final link is never followed: the caller resolved it); `shown`
// names it in a failure.
RewriteResult rewriteFileAt(int dirFd, const std::string& name, const std::string& shown, const WriteSource& content,
                            const WriteOptions& options, const InPlaceVeto& veto = {});

// replaceFile for the entry `name` of the folder open at `dirFd` (links at the name are
// not followed: the entry itself is replaced). The temporary file is made beside it in
// that folder, so no name is looked up again on the way.
std::string replaceFileAt(int dirFd, const std::string& name, std::string_view content,
                          const WriteOptions& options = {});

// What createFileExclusive did.
enum class CreateOutcome {
  Created,  // the file is there now, with the content given
  Exists,   // an entry of that name was there already and is left as it is
  Failed,   // nothing was created (the reason in `whyNot`)
};

// Creates `path` holding `content` only when no entry of that name exists, in one step:
// the content is written whole to a new temporary file beside it, which is then linked
// under the name (a link never replaces an entry). A reader never sees the file part
// written, and of several processes creating it at once exactly one succeeds. Fails on
// a file system without hard links. Logs nothing.
CreateOutcome createFileExclusive(const std::string& path, std::string_view content, FileAccess access,
                                  std::string* whyNot = nullptr);

// replaceFile with the given access, links not followed; false and a log on failure.
bool writeFileAtomic(const std::string& path, std::string_view content,
                     FileAccess access = FileAccess::Default);

// Appends `content` to `path`, creating it when missing. False and a log on failure.
bool appendToFile(const std::string& path, std::string_view content);

// Writes all of `data` to the descriptor, retrying interrupted and partial writes.
// False (errno set by the failed write) when a write fails.
bool writeAllToFd(int fd, std::string_view data);

// Reads the descriptor from where it stands to its end, handing each piece read to
// `onPiece`, which stops the reading early by returning false. False (errno set) when
// a read fails; interrupted reads are retried.
bool readFdPieces(int fd, const std::function<bool(std::string_view)>& onPiece);

// The bytes from where the descriptor stands to its end, at most `maxBytes` (pass one
// more than a limit to learn that a file is longer). The end is where reading ends,
// not the size the file's status gives (files of /proc say 0). nullopt when a read fails.
std::optional<std::string> readFdToEnd(int fd, std::size_t maxBytes = SIZE_MAX);

// Reads at most `maxBytes` of a regular file, without following a final symbolic link
// when `links` is NoFollow. nullopt for a missing file, a FIFO, a device or a
// directory, so a caller never blocks on or pulls in something that is not a file.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           LinkPolicy links = LinkPolicy::Follow);

}  // namespace deze
