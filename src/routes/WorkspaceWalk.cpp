#include "routes/WorkspaceWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "files/FileIdentity.h"
#include "text/JsonText.h"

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

// A JSON string as the program's compact JSON writes it, invalid UTF-8 replaced: a
// name read from the disk is shown whatever its bytes, where text/JsonWriter's writer
// refuses such a text. Names of plain printable ASCII, nearly all of them, are copied
// as they are.
void appendRepairedJsonString(std::string& out, std::string_view text) {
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

// What a link entry leads to: the "path" of its target in the answer, and the link's
// own place when it leads to a folder inside.
struct LinkTarget {
  std::string path;
  std::string location;
};

// One folder entry: the kind of what it names (a link's target) and, once read, its
// size. Kept small: a folder may hold hundreds of thousands of them; an entry that is
// no link has the path of its folder and name, built when it is written.
struct Entry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  bool sizeKnown = false;
  std::uint64_t size = 0;
  std::unique_ptr<LinkTarget> link;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

// The open folder `fd` for reading its entries; null when it cannot be read.
OpenDir readableFolder(UniqueFd fd) {
  if (!fd) return nullptr;
  DIR* dir = ::fdopendir(fd.get());
  if (dir) fd.release();
  return OpenDir(dir);
}

// The folder a descriptor (an O_PATH one too) names, opened again for reading.
UniqueFd reopenForReading(int fd) { return UniqueFd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

void setKind(Entry& entry, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) entry.kind = EntryKind::Directory;
  if (S_ISREG(info.st_mode)) entry.kind = EntryKind::File;
  entry.sizeKnown = true;
  entry.size = static_cast<std::uint64_t>(info.st_size);
}

// The answer's relative form of `path`: "/" as separator, no trailing "/", "." for the
// workspace itself.
std::string relativeForm(const fs::path& path, const fs::path& workspace) {
  std::string relative = path.lexically_normal().lexically_relative(workspace).generic_string();
  while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
  return relative;
}

// A path below the workspace as the walks name folders: "" for the workspace itself.
// Changed in place: a string moved into a by-value parameter here makes GCC 12 warn,
// wrongly, that it may be read uninitialised.
void toFolderForm(std::string& path) {
  if (path == ".") path.clear();
}

// The entry-independent part of a walk: the workspace, and the folder being read.
struct FolderContext {
  const ConfinedFolder& workspace;
  int fd;                       // the folder being read
  const std::string& relative;  // its path relative to the workspace ("" at the top)
};

std::string childPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// The entry's "path" in the answer: its target's for a link, else its own place.
std::string answerPath(const std::string& folder, const Entry& entry) {
  return entry.link ? entry.link->path : childPath(folder, entry.name);
}

// A link entry: resolved beneath the workspace from the link's own place, so that its
// kind, size and path are those of what it leads to inside. A link that leads out is
// described as the system finds its target and named by its own text (the folder
// behind it is never opened); a broken one is left out.
void describeLink(const FolderContext& folder, Entry& entry) {
  std::string location = childPath(folder.relative, entry.name);
  OpenedBeneath target = folder.workspace.openWithPath(location, O_PATH);
  struct stat info {};
  if (target.fd) {
    if (::fstat(target.fd.get(), &info) != 0) return;
    setKind(entry, info);
    entry.link = std::make_unique<LinkTarget>();
    entry.link->path = std::move(target.path);
    // Not kept open: a folder may hold thousands of links.
    if (entry.kind == EntryKind::Directory) entry.link->location = std::move(location);
    return;
  }
  if (errno != EXDEV) return;
  if (::fstatat(folder.fd, entry.name.c_str(), &info, 0) != 0) return;
  std::string text(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(folder.fd, entry.name.c_str(), text.data(), text.size());
  if (length <= 0) return;
  text.resize(static_cast<std::size_t>(length));
  setKind(entry, info);
  const fs::path linkText(text);
  const fs::path leadsTo =
      linkText.is_absolute() ? linkText : folder.workspace.path() / fs::path(folder.relative) / linkText;
  entry.link = std::make_unique<LinkTarget>();
  entry.link->path = relativeForm(leadsTo, folder.workspace.path());
}

// The kind of an entry from the folder's own record where it tells it; a stat only
// for links (their target) and file systems that do not tell. A file's size is read
// when it is written (fileSize), so only for the entries an answer holds.
Entry describeEntry(const FolderContext& folder, const dirent& record) {
  Entry entry;
  entry.name = record.d_name;
  unsigned char type = record.d_type;
  struct stat own {};
  const bool statted = type == DT_UNKNOWN;
  if (statted) {
    if (::fstatat(folder.fd, entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return entry;
    if (S_ISLNK(own.st_mode)) type = DT_LNK;
    if (S_ISDIR(own.st_mode)) type = DT_DIR;
    if (S_ISREG(own.st_mode)) type = DT_REG;
  }
  switch (type) {
    case DT_DIR: entry.kind = EntryKind::Directory; break;
    case DT_REG:
      entry.kind = EntryKind::File;  // a file replaced meanwhile keeps its listed kind
      if (statted) {
        entry.sizeKnown = true;
        entry.size = static_cast<std::uint64_t>(own.st_size);
      }
      break;
    case DT_LNK: describeLink(folder, entry); break;
    default: break;  // FIFOs, sockets, devices: neither folder nor file
  }
  return entry;
}

// A file entry's size, read now when it is not known yet; nullopt when it cannot be.
std::optional<std::uint64_t> fileSize(int dirFd, const Entry& entry) {
  if (entry.sizeKnown) return entry.size;
  struct stat info {};
  if (::fstatat(dirFd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// The walks' order: folders first, then names in unsigned byte order (a prefix first).
bool sortsBefore(const Entry& a, const Entry& b) {
  const bool aDir = a.kind == EntryKind::Directory;
  const bool bDir = b.kind == EntryKind::Directory;
  if (aDir != bDir) return aDir;
  return a.name.compare(b.name) < 0;  // char_traits<char> compares as unsigned char
}

// The first entries of a folder in the walks' order, at most `limit` of them, held in
// memory for those alone however many the folder has: a heap whose top is the last
// of those kept, replaced by any entry offered later that sorts before it.
class FirstEntries {
 public:
  explicit FirstEntries(std::size_t limit) : limit_(limit) {}

  void offer(Entry entry) {
    if (kept_.size() < limit_) {
      kept_.push_back(std::move(entry));
      std::push_heap(kept_.begin(), kept_.end(), sortsBefore);
      return;
    }
    cut_ = true;
    if (kept_.empty() || !sortsBefore(entry, kept_.front())) return;
    std::pop_heap(kept_.begin(), kept_.end(), sortsBefore);
    kept_.back() = std::move(entry);
    std::push_heap(kept_.begin(), kept_.end(), sortsBefore);
  }

  // Whether entries were left out.
  bool cut() const { return cut_; }

  std::vector<Entry> sorted() && {
    std::sort_heap(kept_.begin(), kept_.end(), sortsBefore);
    return std::move(kept_);
  }

 private:
  std::size_t limit_;
  std::vector<Entry> kept_;
  bool cut_ = false;
};

struct FolderEntries {
  std::vector<Entry> entries;  // in the walks' order
  bool cut = false;            // more entries were kept than `limit`
};

// The first `limit` entries of the folder that `keep` accepts, in the walks' order. A
// failed read ends the list with what was read.
template <typename Keep>
FolderEntries readEntries(DIR* dir, const ConfinedFolder& workspace, const std::string& relative, Keep keep,
                          std::size_t limit) {
  FirstEntries first(limit);
  const FolderContext folder{workspace, ::dirfd(dir), relative};
  while (const dirent* record = ::readdir(dir)) {
    const std::string_view name = record->d_name;
    if (name == "." || name == ".." || !keep(name)) continue;
    Entry entry = describeEntry(folder, *record);
    if (entry.kind != EntryKind::Other) first.offer(std::move(entry));
  }
  const bool cut = first.cut();
  return FolderEntries{std::move(first).sorted(), cut};
}

using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folderId(int fd) {
  const std::optional<FileIdentity> id = identityOfOpened(fd);
  if (!id) return std::nullopt;
  return id->key();
}

// Whether the tree shows the folder at `relative` (a link's target) under that path
// with its entries: every component kept, and shallow enough to be walked.
bool shownUnderOwnPath(const std::string& relative) {
  if (relative == ".") return true;
  int components = 0;
  for (const auto& part : fs::path(relative)) {
    if (!keptInTree(part.native()) || part == "..") return false;
    ++components;
  }
  return components <= kDeepestTreeLevel;
}

class TreeWriter {
 public:
  TreeWriter(const ConfinedFolder& workspace, const AnswerLimits& limits, std::string& out)
      : workspace_(workspace), limits_(limits), out_(out) {}

  bool cut() const { return cut_; }

  // The nodes of the workspace's own folder `fd` (open for reading).
  void writeTree(UniqueFd fd) {
    if (const std::optional<FolderId> id = fd ? folderId(fd.get()) : std::nullopt) walked_.insert(*id);
    writeFolder(std::move(fd), "", 0);
  }

 private:
  // The nodes of the folder `fd` (open for reading and marked walked), at `relative`
  // inside, `depth` levels down.
  void writeFolder(UniqueFd fd, const std::string& relative, int depth) {
    OpenDir dir = readableFolder(std::move(fd));
    out_ += '[';
    if (dir) {
      // No more entries than the tree still has room for are held.
      const std::size_t room = limits_.maxEntries > entries_ ? limits_.maxEntries - entries_ : 0;
      FolderEntries read = readEntries(dir.get(), workspace_, relative, keptInTree, room);
      bool first = true;
      for (const Entry& entry : read.entries) {
        if (full()) break;
        if (!first) out_ += ',';
        first = false;
        ++entries_;
        writeNode(::dirfd(dir.get()), relative, entry, depth);
      }
      // Marked only now: a folder cut at the room left still shows what fits.
      cut_ = cut_ || read.cut;
    }
    out_ += ']';
  }

  bool full() {
    if (entries_ >= limits_.maxEntries || out_.size() >= limits_.maxBytes) cut_ = true;
    return cut_;
  }

  void writeNode(int dirFd, const std::string& relative, const Entry& entry, int depth) {
    const std::string path = answerPath(relative, entry);
    if (entry.kind == EntryKind::Directory) {
      out_ += "{\"children\":";
      writeChildren(dirFd, path, entry, depth);
      out_ += ",\"name\":";
      appendRepairedJsonString(out_, entry.name);
      out_ += ",\"path\":";
      appendRepairedJsonString(out_, path);
      out_ += ",\"type\":\"dir\"}";
      return;
    }
    const std::optional<std::uint64_t> size = fileSize(dirFd, entry);
    out_ += "{\"name\":";
    appendRepairedJsonString(out_, entry.name);
    out_ += ",\"path\":";
    appendRepairedJsonString(out_, path);
    out_ += ",\"size\":";
    out_ += std::to_string(size.value_or(0));
    out_ += ",\"type\":\"file\"";
    if (!size) out_ += ",\"unreadable\":true";
    out_ += '}';
  }

  // The children of a folder entry. A folder is entered by its name in the folder
  // read (never through a link there); a link's folder, resolved beneath the
  // workspace, only when the tree does not show it under its own path. Either is
  // entered once: a folder met again (a bind mount, a second link) shows no children,
  // as does one that cannot be opened (no permission, swapped for a link meanwhile).
  void writeChildren(int dirFd, const std::string& path, const Entry& entry, int depth) {
    if (depth + 1 > kDeepestTreeLevel) {
      out_ += "[]";
      return;
    }
    // A link's folder is named by where it is now (what the second resolution found).
    OpenedBeneath child{UniqueFd(), path};
    if (!entry.link)
      child.fd.reset(::openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    else if (!entry.link->location.empty() && !shownUnderOwnPath(entry.link->path))
      child = workspace_.openWithPath(entry.link->location, O_RDONLY | O_DIRECTORY);
    const std::optional<FolderId> id = child.fd ? folderId(child.fd.get()) : std::nullopt;
    if (!id || !walked_.insert(*id).second) {
      out_ += "[]";
      return;
    }
    toFolderForm(child.path);
    writeFolder(std::move(child.fd), child.path, depth + 1);
  }

  const ConfinedFolder& workspace_;
  const AnswerLimits& limits_;
  std::string& out_;
  std::set<FolderId> walked_;
  std::size_t entries_ = 0;
  bool cut_ = false;
};

}  // namespace

std::string workspaceTreeJson(const ConfinedFolder& workspace, const AnswerLimits& limits) {
  std::string out = "{\"tree\":";
  TreeWriter writer(workspace, limits, out);
  writer.writeTree(reopenForReading(workspace.fd()));
  if (writer.cut()) out += ",\"truncated\":true";
  out += ",\"workspace\":";
  appendRepairedJsonString(out, workspace.path().string());
  out += '}';
  return out;
}

std::string folderListingJson(const std::string& dir, const ConfinedFolder& workspace, OpenedBeneath folder,
                              const AnswerLimits& limits) {
  toFolderForm(folder.path);
  const std::string relative = std::move(folder.path);
  std::string out = "{\"dir\":";
  appendRepairedJsonString(out, dir);
  out += ",\"entries\":[";
  bool cut = false;
  if (OpenDir read = readableFolder(std::move(folder.fd))) {
    FolderEntries listed = readEntries(read.get(), workspace, relative, keptInListing, limits.maxEntries);
    cut = listed.cut;
    bool first = true;
    for (const Entry& entry : listed.entries) {
      if (out.size() >= limits.maxBytes) {
        cut = true;
        break;
      }
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      appendRepairedJsonString(out, entry.name);
      out += ",\"path\":";
      appendRepairedJsonString(out, answerPath(relative, entry));
      if (entry.kind == EntryKind::Directory) {
        out += ",\"type\":\"dir\"}";
      } else {
        out += ",\"size\":";
        out += std::to_string(fileSize(::dirfd(read.get()), entry).value_or(0));
        out += ",\"type\":\"file\"}";
      }
    }
  }
  out += ']';
  if (cut) out += ",\"truncated\":true";
  out += ",\"workspace\":";
  appendRepairedJsonString(out, workspace.path().string());
  out += '}';
  return out;
}

}  // namespace deze
