/*
 * Helpers shared by the workspace and per-session stores: UTC timestamps, one in-process mutex per
 * file path, session file paths, reading JSON-lines files, and creating a workspace file only
 * once. lockFile keys each mutex by the normalised absolute path, so different spellings of one
 * file share a lock. Stores take that lock before calling readExisting or writing the file.
 */
#include "stores/StoreFiles.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include "files/FileIo.h"
#include "files/Paths.h"
#include "files/UniqueFd.h"
#include "stores/EditLog.h"

namespace deze::stores {

namespace fs = std::filesystem;
using nlohmann::json;

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  // The format fills 20 characters for a four-digit year; if the result did not fit, strftime
  // returns 0 and the string is empty.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

std::unique_lock<std::mutex> lockFile(const std::string& path) {
  static std::mutex registryMutex;
  // Each mutex is held through a unique_ptr so its address stays fixed as the map grows. Entries
  // are never erased, so a returned lock never outlives its mutex.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  // When absolute() fails, the path is used as given, so relative and absolute spellings of the
  // same file then get separate locks.
  if (ec) key = path;
  std::mutex* fileMutex = nullptr;
  {
    std::lock_guard<std::mutex> guard(registryMutex);
    // lexically_normal turns "a/./b" and "a/x/../b" into "a/b" without touching the disk; symbolic
    // links are not resolved.
    auto& slot = locks[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    fileMutex = slot.get();
  }
  // The registry mutex is already released here, so waiting on one busy file does not block lock
  // lookups for other files.
  return std::unique_lock<std::mutex>(*fileMutex);
}

std::string sessionFile(const std::string& sessionName, const char* fileName) {
  const std::string dir = sessionStorageDir(sessionName);
  return dir.empty() ? std::string() : dir + "/" + fileName;
}

bool sessionStoreReadable() { return stateDirectoryTrusted(userHomeDirectoryOrFallback()); }

std::optional<std::string> readExisting(const std::string& path) {
  // This overload of exists throws on a filesystem error instead of reporting false.
  if (!fs::exists(fs::path(path))) return std::nullopt;
  return readRegularFile(path, std::numeric_limits<std::size_t>::max());
}

void forEachJsonLine(const std::string& text, const std::function<void(const json&)>& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, and the last line needs no trailing newline. With exceptions turned
    // off, a bad line comes back as a discarded value instead of throwing.
    if (end > start) {
      json value = json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                               text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      if (!value.is_discarded()) visit(value);
    }
    start = end + 1;
  }
}

bool readOptionalString(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  // A missing key leaves out unchanged and counts as success.
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string workspaceFile(const std::string& workspace, const char* name) {
  return (fs::path(workspace) / name).string();
}

bool failWith(std::string* whyNot, const std::string& reason) {
  spdlog::error("{}", reason);
  if (whyNot) *whyNot = reason;
  return false;
}

bool createWorkspaceFileIfMissing(const std::string& path, std::string_view content, std::string* whyNot) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return failWith(whyNot, "cannot create the folder " + parent.string() + ": " + ec.message());
  }
  // Anything at the path counts, a dangling symbolic link included: it is never replaced
  // (O_EXCL does not follow a final link). A file of its own from the first byte, so two
  // starts at once cannot both write it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    // Whatever already exists at the path counts as success; its content is not checked.
    if (errno == EEXIST) return true;
    return failWith(whyNot, "cannot create " + path + ": " + std::strerror(errno));
  }
  // errno is reset so a write failure that sets no errno is reported as ENOSPC rather than as a
  // stale code.
  errno = 0;
  if (!writeAllToFd(fd.get(), content)) {
    const int error = errno != 0 ? errno : ENOSPC;
    ::unlink(path.c_str());
    return failWith(whyNot, "cannot write " + path + ": " + std::strerror(error));
  }
  return true;
}

// The thrown error carries the reason from ensureSessionStorage but always the permission_denied
// code, whatever the actual cause.
void requireSessionStorage(const std::string& sessionName) {
  std::string whyNot;
  if (!ensureSessionStorage(sessionName, &whyNot))
    throw fs::filesystem_error(whyNot, std::make_error_code(std::errc::permission_denied));
}

}  // namespace deze::stores
