// The workspace file routes of the files view: the tree, one directory level, reading
// and replacing one file. Each opens what it works on beneath a descriptor of the
// workspace (no link or ".." leads out, whatever is swapped meanwhile), and the per-user
// credential files and the server's own process files are refused by identity
// whatever the workspace is.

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

#include "files/FileIo.h"
#include "files/Paths.h"
#include "files/UniqueFd.h"
#include "guard/Confinement.h"
#include "http/JsonReply.h"
#include "routes/RequestBody.h"
#include "routes/Routes.h"
#include "routes/WorkspaceWalk.h"

namespace deze {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uintmax_t kMaxReadBytes = 1048576;

std::string errnoText() { return std::strerror(errno); }

ConfinedFolder openWorkspace(ServerContext& context) {
  ConfinedFolder workspace(context.configCopy().workspace);
  if (!workspace.valid()) throw std::runtime_error("cannot open the workspace: " + errnoText());
  return workspace;
}

// The answer to a name that could not be opened beneath the workspace; a missing
// target answers 404 before the question whether it lies inside.
void answerUnopened(HttpReply& res, const ConfinedFolder& workspace, const std::string& path,
                    int error, const std::string& failurePrefix) {
  if (error == ENOENT || error == ENOTDIR) return replyError(res, 404, "file not found");
  if (error == EXDEV) {
    std::error_code ec;
    const bool missing = fs::status(workspace.path() / path, ec).type() == fs::file_type::not_found;
    return missing ? replyError(res, 404, "file not found") : replyError(res, 403, "path outside workspace");
  }
  replyError(res, 500, failurePrefix + confinementErrorText(error));
}

void handleTree(ServerContext& context, HttpReply& res) {
  try {
    const ConfinedFolder workspace = openWorkspace(context);
    replyJsonText(res, 200, workspaceTreeJson(workspace));
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("failed to read workspace: ") + e.what());
  }
}

void handleList(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const std::string dir = req.paramValue("dir");
  try {
    const ConfinedFolder workspace = openWorkspace(context);
    // Opened once, beneath the workspace, and read through this descriptor only.
    OpenedBeneath folder = workspace.openWithPath(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
    if (!folder.fd) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return replyError(res, 404, "directory not found");
      if (error == EXDEV) {
        std::error_code ec;
        const bool isFolder = fs::is_directory(workspace.path() / dir, ec);
        return isFolder ? replyError(res, 403, "path outside workspace")
                        : replyError(res, 404, "directory not found");
      }
      return replyError(res, 500, "list failed: " + confinementErrorText(error));
    }
    replyJsonText(res, 200, folderListingJson(dir, workspace, std::move(folder)));
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("list failed: ") + e.what());
  }
}

std::size_t countLines(std::string_view content) {
  std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  if (!content.empty() && content.back() != '\n') ++lines;
  return lines;
}

void handleRead(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const std::string path = req.paramValue("path");
  if (path.empty()) return replyError(res, 400, "path parameter required");
  try {
    const ConfinedFolder workspace = openWorkspace(context);
    // Opened once, beneath the workspace; everything after goes through this descriptor.
    // Without blocking, so that a FIFO cannot hang the worker.
    const OpenedBeneath opened = workspace.openWithPath(path, O_RDONLY | O_NONBLOCK);
    const UniqueFd& fd = opened.fd;
    if (!fd) return answerUnopened(res, workspace, path, errno, "read failed: ");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw std::runtime_error(errnoText());
    if (isCredentialFile(info) || isOwnProcessFile(fd.get()))
      return replyError(res, 403, "path outside workspace");
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxReadBytes)
      return replyError(res, 413, "file exceeds 1MB limit");
    // Read to the end, not to the status size (files of /proc report 0), one byte past
    // the limit to notice a file that grew meanwhile.
    const std::optional<std::string> content = readFdToEnd(fd.get(), kMaxReadBytes + 1);
    if (!content) throw std::runtime_error(errnoText());
    if (content->size() > kMaxReadBytes) return replyError(res, 413, "file exceeds 1MB limit");
    const json body{{"content", *content},
                    {"lines", countLines(*content)},
                    {"path", opened.path},
                    {"size", content->size()}};
    // Strict on purpose: content that is not UTF-8 is answered as a failed read, not
    // with its bytes replaced.
    replyJsonText(res, 200, body.dump());
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("read failed: ") + e.what());
  }
}

void handleWrite(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const std::optional<json> parsed = jsonBodyOf(req, res);
  if (!parsed) return;
  const json& body = *parsed;
  // A body that is not an object, or members that are not text, fail the request (500).
  const std::string path = body.value("path", std::string());
  const std::string content = body.value("content", std::string());
  if (path.empty()) return replyError(res, 400, "path required");
  try {
    const ConfinedFolder workspace = openWorkspace(context);
    // Resolved beneath the workspace as a read resolves it (links followed, ".." after
    // them), the missing folders made only once the whole name is known to stay inside.
    const std::optional<BeneathEntry> entry =
        workspace.locate(path, FinalLink::Follow, MissingFolders::Create);
    if (!entry) {
      if (errno == EXDEV) return replyError(res, 403, "path outside workspace");
      throw std::runtime_error(confinementErrorText(errno));
    }
    if (isCredentialEntry(entry->dir.get(), entry->name))
      return replyError(res, 403, "path outside workspace");
    // Only a regular file is replaced: a folder, a FIFO or a device is not a file's content.
    struct stat existing {};
    if (entry->name == "." ||
        (::fstatat(entry->dir.get(), entry->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISREG(existing.st_mode)))
      return replyError(res, 500, "failed to open file for writing");
    // Replaced whole (a new file beside it, renamed over it, its mode kept), so a reader
    // or a second writer sees one content or the other, never a mix.
    WriteOptions options;
    options.access = FileAccess::KeepReplaced;
    const std::string failure = replaceFileAt(entry->dir.get(), entry->name, content, options);
    if (failure.starts_with("cannot create ")) return replyError(res, 500, "failed to open file for writing");
    if (!failure.empty()) throw std::runtime_error(failure);
    replyJson(res, 200, json{{"path", path}, {"size", content.size()}, {"success", true}});
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("write failed: ") + e.what());
  }
}

}  // namespace

void addFileRoutes(RouteTable& routes, ServerContext& context, PlatformState& /*platform*/, ChatState&) {
  routes[RouteId::FilesTree] = [&context](const IncomingRequest&, HttpReply& res) {
    handleTree(context, res);
  };
  routes[RouteId::FilesRead] = [&context](const IncomingRequest& req, HttpReply& res) {
    handleRead(context, req, res);
  };
  routes[RouteId::FilesWrite] = [&context](const IncomingRequest& req, HttpReply& res) {
    handleWrite(context, req, res);
  };
  routes[RouteId::FilesList] = [&context](const IncomingRequest& req, HttpReply& res) {
    handleList(context, req, res);
  };
}

}  // namespace deze
