#include "routes/WorkspaceWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "core/JsonText.h"

namespace deze {

namespace fs = std::filesystem;

namespace {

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

bool keptInTree(std::string_view name) {
  if (name.starts_with(".") && name != ".reveruroz") return false;
  return !treeSkipNames().contains(name);
}

bool keptInListing(std::string_view name) { return !listSkipNames().contains(name); }

// Whether `path` (canonical) is the workspace or lies below it, by whole components.
bool insideWorkspace(const fs::path& path, const fs::path& workspace) {
  auto [ws, p] = std::mismatch(workspace.begin(), workspace.end(), path.begin(), path.end());
  return ws == workspace.end();
}

// A JSON string as the program's compact JSON writes it (invalid UTF-8 replaced);
// names of plain printable ASCII, nearly all of them, are copied as they are.
void appendJsonString(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += compactJson(nlohmann::json(std::string(text)));
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

enum class EntryKind { Directory, File, Other };

// One folder entry: the kind and size of what it names (a link's target), read once.
struct Entry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  bool isLink = false;
  bool sizeKnown = false;
  std::uint64_t size = 0;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

// The folder `name` of the open folder `parentFd` (a path when `parentFd` is
// AT_FDCWD); null when it cannot be opened, as for a folder without permission.
OpenDir openFolder(int parentFd, const char* name, bool followLink) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  const int fd = ::openat(parentFd, name, flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return OpenDir(dir);
}

void statEntry(int dirFd, Entry& entry, bool followed) {
  struct stat info {};
  if (::fstatat(dirFd, entry.name.c_str(), &info, followed ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(info.st_mode)) entry.kind = EntryKind::Directory;
  if (S_ISREG(info.st_mode)) entry.kind = EntryKind::File;
  entry.sizeKnown = true;
  entry.size = static_cast<std::uint64_t>(info.st_size);
}

// The kind of an entry from the folder's own record where it tells it; a stat only
// for files (their size), links (their target) and file systems that do not tell.
Entry describeEntry(int dirFd, const dirent& record) {
  Entry entry;
  entry.name = record.d_name;
  switch (record.d_type) {
    case DT_DIR: entry.kind = EntryKind::Directory; break;
    case DT_REG:
      statEntry(dirFd, entry, false);
      entry.kind = EntryKind::File;  // a file replaced meanwhile keeps its listed kind
      break;
    case DT_LNK:
      entry.isLink = true;
      statEntry(dirFd, entry, true);
      break;
    case DT_UNKNOWN: {
      struct stat own {};
      entry.isLink = ::fstatat(dirFd, entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
      statEntry(dirFd, entry, true);
      break;
    }
    default: break;  // FIFOs, sockets, devices: neither folder nor file
  }
  return entry;
}

// The folder's entries that `keep` accepts, folders first, then names in unsigned
// byte order (a prefix first). A failed read ends the list with what was read.
template <typename Keep>
std::vector<Entry> readEntries(DIR* dir, Keep keep) {
  std::vector<Entry> entries;
  const int fd = ::dirfd(dir);
  while (const dirent* record = ::readdir(dir)) {
    const std::string_view name = record->d_name;
    if (name == "." || name == ".." || !keep(name)) continue;
    Entry entry = describeEntry(fd, *record);
    if (entry.kind != EntryKind::Other) entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool aDir = a.kind == EntryKind::Directory;
    const bool bDir = b.kind == EntryKind::Directory;
    if (aDir != bDir) return aDir;
    return a.name.compare(b.name) < 0;  // char_traits<char> compares as unsigned char
  });
  return entries;
}

// The reply's "path" of an entry: relative to the workspace with links resolved on
// both sides; the bare name when that cannot be computed. `parentRelative` is the
// relative form of the entry's folder, which is the answer for any entry that is not
// itself a link.
std::string relativeEntryPath(const Entry& entry, const fs::path& folder, const std::string& parentRelative,
                              const fs::path& workspace) {
  if (!entry.isLink) return parentRelative.empty() ? entry.name : parentRelative + "/" + entry.name;
  std::error_code ec;
  const fs::path relative = fs::relative(folder / entry.name, workspace, ec);
  if (ec || relative.empty()) return entry.name;
  return relative.generic_string();
}

class TreeWriter {
 public:
  TreeWriter(const fs::path& workspace, std::string& out) : workspace(workspace), out(out) {}

  // The nodes of the open folder `dir`, whose canonical path is `folder`.
  void writeNodes(DIR* dir, const fs::path& folder, const std::string& folderRelative, int depth) {
    out += '[';
    if (depth <= kDeepestTreeLevel) {
      bool first = true;
      for (const Entry& entry : readEntries(dir, keptInTree)) {
        if (!first) out += ',';
        first = false;
        writeNode(dir, entry, folder, folderRelative, depth);
      }
    }
    out += ']';
  }

  std::vector<std::string> walkPath;  // the canonical folders from the top down

 private:
  void writeNode(DIR* dir, const Entry& entry, const fs::path& folder, const std::string& folderRelative,
                 int depth) {
    const std::string path = relativeEntryPath(entry, folder, folderRelative, workspace);
    if (entry.kind == EntryKind::Directory) {
      out += "{\"children\":";
      const bool unreadable = !writeChildren(dir, entry, folder, path, depth);
      out += ",\"name\":";
      appendJsonString(out, entry.name);
      out += ",\"path\":";
      appendJsonString(out, path);
      out += ",\"type\":\"dir\"";
      if (unreadable) out += ",\"unreadable\":true";
      out += '}';
      return;
    }
    out += "{\"name\":";
    appendJsonString(out, entry.name);
    out += ",\"path\":";
    appendJsonString(out, path);
    out += ",\"size\":";
    out += std::to_string(entry.sizeKnown ? entry.size : 0);
    out += ",\"type\":\"file\"";
    if (!entry.sizeKnown) out += ",\"unreadable\":true";
    out += '}';
  }

  // The children of a folder entry; false when a link's target cannot be resolved.
  // A link is followed only inside the workspace and not back up the walk.
  bool writeChildren(DIR* parent, const Entry& entry, const fs::path& folder, const std::string& path,
                     int depth) {
    fs::path target = folder / entry.name;
    OpenDir child;
    if (entry.isLink) {
      std::error_code ec;
      target = fs::canonical(target, ec);
      if (ec) {
        out += "[]";
        return false;
      }
      const bool onWalk = std::find(walkPath.begin(), walkPath.end(), target.native()) != walkPath.end();
      if (insideWorkspace(target, workspace) && !onWalk) child = openFolder(AT_FDCWD, target.c_str(), true);
    } else {
      child = openFolder(::dirfd(parent), entry.name.c_str(), false);
    }
    if (!child) {
      out += "[]";
      return true;
    }
    walkPath.push_back(target.native());
    writeNodes(child.get(), target, path, depth + 1);
    walkPath.pop_back();
    return true;
  }

  const fs::path& workspace;
  std::string& out;
};

}  // namespace

std::string workspaceTreeJson(const fs::path& workspace) {
  std::string out = "{\"tree\":";
  if (OpenDir top = openFolder(AT_FDCWD, workspace.c_str(), true)) {
    TreeWriter writer(workspace, out);
    writer.walkPath.push_back(workspace.native());
    writer.writeNodes(top.get(), workspace, "", 0);
  } else {
    out += "[]";
  }
  out += ",\"workspace\":";
  appendJsonString(out, workspace.string());
  out += '}';
  return out;
}

std::string folderListingJson(const std::string& dir, const fs::path& folder, const fs::path& workspace) {
  const std::string folderRelative = folder.lexically_relative(workspace).generic_string();
  const std::string parentRelative = folderRelative == "." ? "" : folderRelative;
  std::string out = "{\"dir\":";
  appendJsonString(out, dir);
  out += ",\"entries\":[";
  if (OpenDir opened = openFolder(AT_FDCWD, folder.c_str(), true)) {
    bool first = true;
    for (const Entry& entry : readEntries(opened.get(), keptInListing)) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      appendJsonString(out, entry.name);
      out += ",\"path\":";
      appendJsonString(out, relativeEntryPath(entry, folder, parentRelative, workspace));
      if (entry.kind == EntryKind::Directory) {
        out += ",\"type\":\"dir\"}";
      } else {
        out += ",\"size\":";
        out += std::to_string(entry.sizeKnown ? entry.size : 0);
        out += ",\"type\":\"file\"}";
      }
    }
  }
  out += "],\"workspace\":";
  appendJsonString(out, workspace.string());
  out += '}';
  return out;
}

}  // namespace deze
