#pragma once
// What the reading file tools (FileReadTools.cpp) and the changing ones
// (FileEditTools.cpp) share: path resolution, the shown form of a path, the refusal of
// the program's own folders, and reading a regular file to its end.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "files/UniqueFd.h"
#include "guard/StateFolderGuard.h"

namespace deze {

class ToolExecutor;

namespace filetools {

// Size of one read() of the file tools.
inline constexpr std::size_t kReadChunk = 1 << 16;

// `path` resolved against the executor's workspace.
std::string resolve(const ToolExecutor& executor, const std::string& path);

// The text of the current errno.
std::string errnoText();

// File names are bytes, answers are UTF-8: a path that is not UTF-8 is shown with its
// invalid bytes replaced, so one such name (or a workspace whose own path is not UTF-8)
// cannot make an answer or an edit record unwritable.
std::string shownPath(const std::string& path);

// Opens a regular file for reading (links followed). FIFOs, devices and directories are
// refused (an empty descriptor): reading one could block forever or never end.
UniqueFd openRegularFile(const std::string& path);

// The refusal answer of `path` when it leads into the program's own folders as the
// tools open it (links and ".." included), whatever the mode; nullopt when it may be used.
std::optional<std::string> refusalOf(const StateFolderGuard& guard, const std::string& path);

// The same for what was opened as `path`.
std::optional<std::string> refusalOfOpened(const StateFolderGuard& guard, int fd, const std::string& path);

// The refusal answer of `path` for a place of the program's own described as `where`.
std::string refusalAnswer(const std::string& path, const std::string& where);

// What a path the model named was opened as, through the guard: resolved once, every
// folder of the way checked on its descriptor, and the opened file checked too. When
// `fd` is not valid, `refusal` holds the refusal answer or `error` the errno.
struct GuardedFile {
  UniqueFd fd;
  std::optional<std::string> refusal;
  int error = 0;
};

// Opens `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added; a final link is
// walked by the guard instead).
GuardedFile openGuarded(const StateFolderGuard& guard, const std::string& path, int flags);

// openGuarded for reading a regular file: anything else (a FIFO, a device, a folder)
// fails with EINVAL, since reading it could block or never end.
GuardedFile openGuardedRegularFile(const StateFolderGuard& guard, const std::string& path);

// The entry `path` leads to through the guard, as resolve gives it; the refusal answer
// in `refusal` when it leads into the program's own folders.
struct GuardedPlace {
  GuardedEntry entry;
  std::optional<std::string> refusal;
};
GuardedPlace resolveGuarded(const StateFolderGuard& guard, const std::string& path, GuardedFinalLink finalLink,
                            GuardedMissing missing = GuardedMissing::Fail);

// The whole content of a source file a media tool sends: read through the guard, a
// regular file only. `missing` when there is none.
struct SourceFile {
  std::optional<std::string> refusal;
  bool missing = false;
  std::optional<std::string> content;
};
SourceFile readSourceFile(const std::string& path);

// The whole remaining content of `fd`, or nullopt on a read error and once the run's
// stop (`stopFlag`, may be null) was seen between two reads.
std::optional<std::string> readAll(int fd, const std::atomic<bool>* stopFlag = nullptr);

}  // namespace filetools
}  // namespace deze
