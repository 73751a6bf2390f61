// The workspace file routes of the files view: the tree, one directory level, reading
// and replacing one file. Every path is checked against the canonical workspace by
// whole components, and the per-user credential files are refused whatever the
// workspace is.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileIo.h"
#include "core/Paths.h"
#include "core/UniqueFd.h"
#include "http/Reply.h"
#include "routes/Routes.h"
#include "routes/WorkspaceWalk.h"

namespace deze {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uintmax_t kMaxReadBytes = 1048576;
constexpr int kMaxLinkHops = 40;

// Whether `path` (canonical) is the workspace or lies below it, by whole components.
bool insideWorkspace(const fs::path& path, const fs::path& workspace) {
  auto [ws, p] = std::mismatch(workspace.begin(), workspace.end(), path.begin(), path.end());
  return ws == workspace.end();
}

// The files that hold the user's credentials, in every state folder the stores may use.
std::vector<fs::path> credentialFiles() {
  std::vector<fs::path> files;
  for (const std::string& home :
       {userHomeDirectory(), userHomeDirectoryOrFallback(), userHomeDirectoryOrTmp()}) {
    const fs::path folder = stateDirectoryPath(home);
    for (const char* name : {"config.json", "auth.json", "settings.json", "access_token"}) {
      std::error_code ec;
      fs::path file = fs::weakly_canonical(folder / name, ec);
      if (!ec) files.push_back(std::move(file));
    }
  }
  return files;
}

// Whether `path` (canonical as far as it exists) names one of the credential files;
// a hard link to one counts too.
bool isCredentialFile(const fs::path& path) {
  for (const fs::path& file : credentialFiles()) {
    if (path == file) return true;
    std::error_code ec;
    if (fs::equivalent(path, file, ec)) return true;
  }
  return false;
}

fs::path canonicalWorkspace(ServerContext& context) { return fs::canonical(context.configCopy().workspace); }

void handleTree(ServerContext& context, httplib::Response& res) {
  try {
    const fs::path workspace = canonicalWorkspace(context);
    replyJsonText(res, 200, workspaceTreeJson(workspace));
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("failed to read workspace: ") + e.what());
  }
}

void handleList(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  const std::string dir = req.has_param("dir") ? req.get_param_value("dir") : "";
  try {
    const fs::path workspace = canonicalWorkspace(context);
    const fs::path target = dir.empty() ? workspace : workspace / dir;
    std::error_code ec;
    if (!fs::is_directory(target, ec)) return replyError(res, 404, "directory not found");
    const fs::path canonicalTarget = fs::canonical(target);
    if (!insideWorkspace(canonicalTarget, workspace)) return replyError(res, 403, "path outside workspace");

    replyJsonText(res, 200, folderListingJson(dir, canonicalTarget, workspace));
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("list failed: ") + e.what());
  }
}

std::string errnoText() { return std::strerror(errno); }

// Reads at most `limit` bytes of the regular file at `path`. nullopt when it cannot be
// opened; throws when it is not a regular file or a read fails. Opened without
// blocking, so a path swapped for a FIFO after the size check cannot hang the worker.
std::optional<std::string> readBoundedFile(const fs::path& path, std::uintmax_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw std::runtime_error(errnoText());
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("not a regular file");
  std::string content(static_cast<std::size_t>(limit), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(errnoText());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return content;
}

std::size_t countLines(std::string_view content) {
  std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  if (!content.empty() && content.back() != '\n') ++lines;
  return lines;
}

void handleRead(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  const std::string path = req.has_param("path") ? req.get_param_value("path") : "";
  if (path.empty()) return replyError(res, 400, "path parameter required");
  try {
    const fs::path workspace = canonicalWorkspace(context);
    const fs::path target = workspace / path;
    std::error_code ec;
    if (fs::status(target, ec).type() == fs::file_type::not_found)
      return replyError(res, 404, "file not found");
    const fs::path canonicalTarget = fs::canonical(target);
    if (!insideWorkspace(canonicalTarget, workspace) || isCredentialFile(canonicalTarget))
      return replyError(res, 403, "path outside workspace");
    // The size comes from the file's status (a FIFO or a directory has none) and bounds
    // the read, so a file growing meanwhile is not read past the limit.
    const std::uintmax_t size = fs::file_size(canonicalTarget);
    if (size > kMaxReadBytes) return replyError(res, 413, "file exceeds 1MB limit");
    const std::optional<std::string> content = readBoundedFile(canonicalTarget, size);
    if (!content) return replyError(res, 500, "failed to open file");
    const json body{{"content", *content},
                    {"lines", countLines(*content)},
                    {"path", canonicalTarget.lexically_relative(workspace).generic_string()},
                    {"size", size}};
    // Strict on purpose: content that is not UTF-8 is answered as a failed read, not
    // with its bytes replaced.
    replyJsonText(res, 200, body.dump());
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("read failed: ") + e.what());
  }
}

// Where a write to `target` really lands: the final link of the name is followed (as
// the open would), as far as it goes. `parent` is the folder in checked form.
fs::path writeDestination(const fs::path& parent, const fs::path& name) {
  fs::path destination = parent / name;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(destination, ec)) || ec) break;
    const fs::path link = fs::read_symlink(destination);
    destination = fs::weakly_canonical(link.is_absolute() ? link : destination.parent_path() / link);
  }
  return destination;
}

enum class WriteOutcome { Written, OpenFailed };

// Replaces the content of the regular file at `path` (created when missing). A target
// that exists but is not a regular file is not opened at all (a FIFO would block, a
// device could act); a link is not followed (the caller resolved it already). Throws
// with the reason when a write or the close fails.
WriteOutcome writeWholeFile(const fs::path& path, std::string_view content) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return WriteOutcome::OpenFailed;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return WriteOutcome::OpenFailed;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return WriteOutcome::OpenFailed;
  if (!writeAllToFd(fd.get(), content)) throw std::runtime_error(errnoText());
  if (::close(fd.release()) != 0) throw std::runtime_error(errnoText());
  return WriteOutcome::Written;
}

void handleWrite(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return replyError(res, 400, "invalid JSON");
  // A body that is not an object, or members that are not text, fail the request (500).
  const std::string path = body.value("path", std::string());
  const std::string content = body.value("content", std::string());
  if (path.empty()) return replyError(res, 400, "path required");
  try {
    const fs::path workspace = canonicalWorkspace(context);
    // Checked and created in normal form, so "a/../b" is the "b" that gets written.
    const fs::path target = (workspace / path).lexically_normal();
    const fs::path checkedParent = fs::weakly_canonical(target.parent_path());
    if (!insideWorkspace(checkedParent, workspace)) return replyError(res, 403, "path outside workspace");
    const fs::path destination = writeDestination(checkedParent, target.filename());
    if (!insideWorkspace(destination, workspace) || isCredentialFile(destination))
      return replyError(res, 403, "path outside workspace");

    std::error_code ec;
    if (!fs::exists(checkedParent, ec)) fs::create_directories(checkedParent);
    if (!insideWorkspace(fs::canonical(checkedParent), workspace))
      return replyError(res, 403, "path outside workspace");

    if (writeWholeFile(destination, content) == WriteOutcome::OpenFailed)
      return replyError(res, 500, "failed to open file for writing");
    replyJson(res, 200, json{{"path", path}, {"size", content.size()}, {"success", true}});
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("write failed: ") + e.what());
  }
}

}  // namespace

void addFileRoutes(RouteTable& routes, ServerContext& context) {
  routes[RouteId::FilesTree] = [&context](const httplib::Request&, httplib::Response& res) { handleTree(context, res); };
  routes[RouteId::FilesRead] = [&context](const httplib::Request& req, httplib::Response& res) {
    handleRead(context, req, res);
  };
  routes[RouteId::FilesWrite] = [&context](const httplib::Request& req, httplib::Response& res) {
    handleWrite(context, req, res);
  };
  routes[RouteId::FilesList] = [&context](const httplib::Request& req, httplib::Response& res) {
    handleList(context, req, res);
  };
}

}  // namespace deze
