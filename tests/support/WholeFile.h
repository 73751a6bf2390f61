#pragma once
// The whole of a file a test wrote or a fixture made, read by its name: for the tests'
// own checks only, never for a file the program reads (that goes through its guards).

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "files/FileIo.h"
#include "files/UniqueFd.h"

namespace deze {

// nullopt when the file cannot be opened or read, or is a folder.
inline std::optional<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  return readFdToEnd(fd.get());
}

}  // namespace deze
