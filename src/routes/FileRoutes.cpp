// The workspace file routes of the files view: the tree, one directory level, reading
// and replacing one file. Read and write open their file beneath a descriptor of the
// workspace (no link or ".." leads out, whatever is swapped meanwhile), and the per-user
// credential files are refused by identity whatever the workspace is.

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Confinement.h"
#include "core/FileIo.h"
#include "core/Paths.h"
#include "core/UniqueFd.h"
#include "http/Reply.h"
#include "routes/Routes.h"

namespace deze {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uintmax_t kMaxReadBytes = 1048576;
constexpr int kDeepestTreeLevel = 5;

const std::set<std::string, std::less<>>& treeSkipNames() {
  static const std::set<std::string, std::less<>> names{"node_modules", ".git",   "build",
                                                        "vendor",       ".cache", "__pycache__"};
  return names;
}

const std::set<std::string, std::less<>>& listSkipNames() {
  static const std::set<std::string, std::less<>> names{"node_modules", ".git",        "build", "vendor",
                                                        ".cache",       "__pycache__", "dist",  ".DS_Store",
                                                        ".nuxt",        ".next"};
  return names;
}

fs::path canonicalWorkspace(ServerContext& context) { return fs::canonical(context.configCopy().workspace); }

// The reply's "path" of an entry: relative to the workspace with links resolved on
// both sides; the bare name when that cannot be computed. `parentRelative` is the
// relative form of the entry's (canonical) folder, which is the answer for any entry
// that is not itself a link.
std::string relativeEntryPath(const fs::directory_entry& entry, const std::string& parentRelative,
                              const fs::path& workspace) {
  const std::string name = entry.path().filename().string();
  std::error_code ec;
  if (!entry.is_symlink(ec) && !ec) return parentRelative.empty() ? name : parentRelative + "/" + name;
  fs::path relative = fs::relative(entry.path(), workspace, ec);
  if (ec || relative.empty()) return name;
  return relative.generic_string();
}

enum class EntryKind { Directory, File, Other };

// One directory entry with its type read once, before sorting.
struct Entry {
  fs::directory_entry entry;
  std::string name;
  EntryKind kind = EntryKind::Other;
};

// The entries of `dir`: a folder without permission gives none; the first iterator
// error ends the reading and keeps what was read; a failed copy drops one entry.
std::vector<Entry> readEntries(const fs::path& dir) {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    try {
      Entry item{*it, it->path().filename().string(), EntryKind::Other};
      std::error_code statusError;
      const fs::file_status status = item.entry.status(statusError);
      if (!statusError) {
        if (fs::is_directory(status)) item.kind = EntryKind::Directory;
        if (fs::is_regular_file(status)) item.kind = EntryKind::File;
      }
      entries.push_back(std::move(item));
    } catch (const std::exception&) {
    }
  }
  return entries;
}

// Directories first, then names in unsigned byte order (a prefix first).
void sortEntries(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool aDir = a.kind == EntryKind::Directory;
    const bool bDir = b.kind == EntryKind::Directory;
    if (aDir != bDir) return aDir;
    return a.name.compare(b.name) < 0;  // char_traits<char> compares as unsigned char
  });
}

// The tree nodes of `dir` (canonical). `walkPath` holds the canonical folders from
// the workspace down to `dir`, so that a link back up is not followed again.
json walkWorkspaceTree(const fs::path& dir, const std::string& dirRelative, int depth,
                       const fs::path& workspace, std::vector<fs::path>& walkPath) {
  json nodes = json::array();
  if (depth > kDeepestTreeLevel) return nodes;
  std::vector<Entry> entries = readEntries(dir);
  sortEntries(entries);
  for (const Entry& item : entries) {
    try {
      if (item.name.starts_with(".") && item.name != ".reveruroz") continue;
      if (treeSkipNames().contains(item.name)) continue;
      if (item.kind == EntryKind::Other) continue;
      json node{{"name", item.name}, {"path", relativeEntryPath(item.entry, dirRelative, workspace)}};
      std::error_code ec;
      if (item.kind == EntryKind::Directory) {
        node["type"] = "dir";
        node["children"] = json::array();
        const fs::path target = fs::canonical(item.entry.path(), ec);
        if (ec) {
          node["unreadable"] = true;
        } else if (pathWithin(target, workspace) &&
                   std::find(walkPath.begin(), walkPath.end(), target) == walkPath.end()) {
          walkPath.push_back(target);
          try {
            node["children"] =
                walkWorkspaceTree(target, node["path"].get<std::string>(), depth + 1, workspace, walkPath);
          } catch (const std::exception&) {
            node["unreadable"] = true;
          }
          walkPath.pop_back();
        }
      } else {
        node["type"] = "file";
        const std::uintmax_t size = item.entry.file_size(ec);
        node["size"] = ec ? 0 : size;
        if (ec) node["unreadable"] = true;
      }
      nodes.push_back(std::move(node));
    } catch (const std::exception&) {
    }
  }
  return nodes;
}

void handleTree(ServerContext& context, httplib::Response& res) {
  try {
    const fs::path workspace = canonicalWorkspace(context);
    std::vector<fs::path> walkPath{workspace};
    const json body{{"tree", walkWorkspaceTree(workspace, "", 0, workspace, walkPath)},
                    {"workspace", workspace.string()}};
    replyJson(res, 200, body);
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
    if (!pathWithin(canonicalTarget, workspace)) return replyError(res, 403, "path outside workspace");

    const std::string targetRelative = canonicalTarget.lexically_relative(workspace).generic_string();
    const std::string parentRelative = targetRelative == "." ? "" : targetRelative;
    std::vector<Entry> entries = readEntries(canonicalTarget);
    sortEntries(entries);
    json listed = json::array();
    for (const Entry& item : entries) {
      try {
        if (listSkipNames().contains(item.name) || item.kind == EntryKind::Other) continue;
        json entry{{"name", item.name}, {"path", relativeEntryPath(item.entry, parentRelative, workspace)}};
        if (item.kind == EntryKind::Directory) {
          entry["type"] = "dir";
        } else {
          entry["type"] = "file";
          const std::uintmax_t size = item.entry.file_size(ec);
          entry["size"] = ec ? 0 : size;
        }
        listed.push_back(std::move(entry));
      } catch (const std::exception&) {
      }
    }
    replyJson(res, 200,
              json{{"dir", dir}, {"entries", std::move(listed)}, {"workspace", workspace.string()}});
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("list failed: ") + e.what());
  }
}

std::string errnoText() { return std::strerror(errno); }

// The file's path as the system knows it now, relative to the workspace.
std::string openedRelativePath(int fd, const fs::path& workspace) {
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
  return opened.lexically_relative(workspace).generic_string();
}

ConfinedFolder openWorkspace(ServerContext& context) {
  ConfinedFolder workspace(context.configCopy().workspace);
  if (!workspace.valid()) throw std::runtime_error("cannot open the workspace: " + errnoText());
  return workspace;
}

// The answer to a name that could not be opened beneath the workspace; a missing
// target answers 404 before the question whether it lies inside.
void answerUnopened(httplib::Response& res, const ConfinedFolder& workspace, const std::string& path,
                    int error, const std::string& failurePrefix) {
  if (error == ENOENT || error == ENOTDIR) return replyError(res, 404, "file not found");
  if (error == EXDEV) {
    std::error_code ec;
    const bool missing = fs::status(workspace.path() / path, ec).type() == fs::file_type::not_found;
    return missing ? replyError(res, 404, "file not found") : replyError(res, 403, "path outside workspace");
  }
  replyError(res, 500, failurePrefix + std::strerror(error));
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
    const ConfinedFolder workspace = openWorkspace(context);
    // Opened once, beneath the workspace; everything after goes through this descriptor.
    // Without blocking, so that a FIFO cannot hang the worker.
    const UniqueFd fd = workspace.open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return answerUnopened(res, workspace, path, errno, "read failed: ");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw std::runtime_error(errnoText());
    if (isCredentialFile(info)) return replyError(res, 403, "path outside workspace");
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
                    {"path", openedRelativePath(fd.get(), workspace.path())},
                    {"size", content->size()}};
    // Strict on purpose: content that is not UTF-8 is answered as a failed read, not
    // with its bytes replaced.
    replyJsonText(res, 200, body.dump());
  } catch (const std::exception& e) {
    replyError(res, 500, std::string("read failed: ") + e.what());
  }
}

void handleWrite(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return replyError(res, 400, "invalid JSON");
  // A body that is not an object, or members that are not text, fail the request (500).
  const std::string path = body.value("path", std::string());
  const std::string content = body.value("content", std::string());
  if (path.empty()) return replyError(res, 400, "path required");
  try {
    const ConfinedFolder workspace = openWorkspace(context);
    // Resolved beneath the workspace as a read resolves it (links followed, ".." after
    // them), the missing folders made only once the whole name is known to stay inside.
    const std::optional<BeneathEntry> entry = workspace.locate(path, FinalLink::Follow, MissingFolders::Create);
    if (!entry) {
      if (errno == EXDEV) return replyError(res, 403, "path outside workspace");
      throw std::runtime_error(errnoText());
    }
    if (isCredentialEntry(entry->dir.get(), entry->name)) return replyError(res, 403, "path outside workspace");
    // Only a regular file is replaced: a folder, a FIFO or a device is not a file's content.
    struct stat existing {};
    if (entry->name == "." || (::fstatat(entry->dir.get(), entry->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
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

void addFileRoutes(RouteTable& routes, ServerContext& context) {
  routes[RouteId::FilesTree] = [&context](const httplib::Request&, httplib::Response& res) {
    handleTree(context, res);
  };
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
