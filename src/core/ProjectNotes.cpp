#include "core/ProjectNotes.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <system_error>

#include "core/FileIo.h"
#include "core/Paths.h"
#include "core/SessionManager.h"
#include "core/UniqueFd.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first three live in a session's storage folder, the last two in the workspace.
constexpr const char* kEditLogFile = "edits.jsonl";
constexpr const char* kMemoryFile = "memory.jsonl";
constexpr const char* kSessionTodosFile = "todos.json";
constexpr const char* kNotesFile = "DEZE_NOTES.md";
constexpr const char* kWorkspaceTodosFile = "DEZE_TODOS.json";

// Written only when the workspace has no notes file yet.
constexpr const char* kNotesTemplate =
    "# Project Notes\n"
    "\n"
    "## Architecture\n"
    "\n"
    "(Describe the overall architecture.)\n"
    "\n"
    "## Key Decisions\n"
    "\n"
    "(Important decisions and rationale.)\n"
    "\n"
    "## Gotchas\n"
    "\n"
    "(Common pitfalls, edge cases, things to watch out for.)\n"
    "\n"
    "## Setup Instructions\n"
    "\n"
    "(How to build, run, configure.)\n"
    "\n"
    "## Integration Notes\n"
    "\n"
    "(External systems, APIs, dependencies.)\n"
    "\n"
    "## Future Work\n"
    "\n"
    "(Planned improvements, TODOs.)\n"
    "\n";

// ---- Shared helpers ----

std::string utcNow() {
  // gmtime_r fills the caller's struct instead of a shared one, so concurrent calls do not clash.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

// One lock per stored file, so a read-modify-write of a file is never interleaved with
// another operation on the same file within this process.
std::unique_lock<std::mutex> lockFile(const std::string& path) {
  static std::mutex registryMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::mutex* fileMutex = nullptr;
  {
    std::lock_guard<std::mutex> guard(registryMutex);
    auto& slot = locks[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    fileMutex = slot.get();
  }
  return std::unique_lock<std::mutex>(*fileMutex);
}

std::string sessionFile(const std::string& sessionName, const char* fileName) {
  const std::string dir = sessionStorageDir(sessionName);
  // An invalid session name gives an empty path; every caller checks for it before touching the
  // disk.
  return dir.empty() ? std::string() : dir + "/" + fileName;
}

// Whether a per-session file may be read: its state folder must not be a shared
// folder that someone else controls. An untrusted folder reads as holding nothing.
bool sessionStoreReadable() { return stateDirectoryTrusted(userHomeDirectoryOrFallback()); }

// The content of an existing regular file; nullopt when it is missing or cannot be
// opened. Throws when the path cannot be examined at all.
std::optional<std::string> readExisting(const std::string& path) {
  // fs::exists throws when the path cannot be examined, which is why this function may throw.
  if (!fs::exists(fs::path(path))) return std::nullopt;
  return readRegularFile(path, std::numeric_limits<std::size_t>::max());
}

// Calls `visit` with each non-empty line parsed as JSON; unparsable lines are skipped.
template <typename Visit>
void forEachJsonLine(const std::string& text, Visit visit) {
  // end > start skips empty lines such as the second of "\n\n"; the last line needs no newline.
  // Parsing runs without exceptions, so a bad line comes back discarded.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      json value = json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                               text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      if (!value.is_discarded()) visit(value);
    }
    start = end + 1;
  }
}

// Reads an optional string member into `out`; false when it holds another type.
bool readOptionalString(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  // A missing member leaves `out` at its prior value, which is how defaults set by callers
  // survive.
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// ---- Memory ----

std::string generateId() {
  // The mutex is needed because mt19937 is not safe to use from several threads at once.
  static std::mutex generatorMutex;
  static std::mt19937 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(12, '0');
  std::lock_guard<std::mutex> guard(generatorMutex);
  // Each draw gives one hex digit from its low four bits, so an id carries 48 random bits; it is
  // not checked against existing ids.
  for (char& c : id) c = kHex[generator() & 0xFu];
  return id;
}

// Only ASCII letters are folded; bytes of UTF-8 sequences stay as they are.
std::string foldAsciiCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool containsCI(const std::string& haystack, const std::string& needle) {
  // An empty needle matches every entry.
  if (needle.empty()) return true;
  return foldAsciiCase(haystack).find(foldAsciiCase(needle)) != std::string::npos;
}

json memoryToJson(const MemoryEntry& entry) {
  return {{"category", entry.category}, {"content", entry.content}, {"id", entry.id},
          {"pinned", entry.pinned},     {"tags", entry.tags},       {"ts", entry.ts}};
}

// A string or pinned member of the wrong type drops the whole entry; tags are lenient, an array of
// the wrong type or a non-string tag is simply skipped.
std::optional<MemoryEntry> memoryFromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  MemoryEntry entry;
  if (!readOptionalString(value, "id", entry.id) || !readOptionalString(value, "ts", entry.ts) ||
      !readOptionalString(value, "category", entry.category) ||
      !readOptionalString(value, "content", entry.content))
    return std::nullopt;
  if (const auto pinned = value.find("pinned"); pinned != value.end()) {
    if (!pinned->is_boolean()) return std::nullopt;
    entry.pinned = pinned->get<bool>();
  }
  if (const auto tags = value.find("tags"); tags != value.end() && tags->is_array())
    for (const json& tag : *tags)
      if (tag.is_string()) entry.tags.push_back(tag.get<std::string>());
  return entry;
}

std::vector<MemoryEntry> loadMemoryUnlocked(const std::string& path) {
  std::vector<MemoryEntry> entries;
  // An untrusted state folder reads as empty, the same as a missing file.
  if (!sessionStoreReadable()) return entries;
  const std::optional<std::string> text = readExisting(path);
  if (!text) return entries;
  forEachJsonLine(*text, [&](const json& value) {
    if (auto entry = memoryFromJson(value)) entries.push_back(std::move(*entry));
  });
  return entries;
}

// ---- TODO lists ----

json todosToJson(const std::vector<TodoItem>& todos) {
  // Each item becomes an object with all four members, so parseTodos can read it back.
  json array = json::array();
  for (const TodoItem& item : todos)
    array.push_back(
        {{"description", item.description}, {"id", item.id}, {"status", item.status}, {"title", item.title}});
  return array;
}

// Fills `todos` from the list text; the first element that is not an object, or holds
// one of the four members with another type, ends the list.
void parseTodos(const std::string& text, std::vector<TodoItem>& todos) {
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_array()) return;
  for (const json& element : root) {
    if (!element.is_object()) return;
    TodoItem item;
    // status defaults to "pending". Example: in [{"title":"a"},{"id":5},{"title":"c"}] only "a" is
    // kept, since the numeric id ends the list.
    item.status = "pending";
    if (!readOptionalString(element, "id", item.id) || !readOptionalString(element, "title", item.title) ||
        !readOptionalString(element, "status", item.status) ||
        !readOptionalString(element, "description", item.description))
      return;
    todos.push_back(std::move(item));
  }
}

void loadTodosUnlocked(const std::string& path, std::vector<TodoItem>& todos) {
  // A missing file leaves the list empty.
  todos.clear();
  const std::optional<std::string> text = readExisting(path);
  if (text) parseTodos(*text, todos);
}

// The text is built (and may throw on a non-UTF-8 string) before the file is touched;
// the rewrite itself goes through a temporary file, so the old list survives a failure.
bool saveTodosUnlocked(const std::string& path, const std::vector<TodoItem>& todos) {
  // Pretty-printed with two spaces, matching saveSessionTodosUnlocked.
  const std::string text = todosToJson(todos).dump(2);
  return writeFileAtomic(path, text);
}

std::string workspaceFile(const std::string& workspace, const char* name) {
  return (fs::path(workspace) / name).string();
}

bool failWith(std::string* whyNot, const std::string& reason) {
  // Logs the reason, passes it out when asked, and returns false so callers can return it
  // directly.
  spdlog::error("{}", reason);
  if (whyNot) *whyNot = reason;
  return false;
}

bool createWorkspaceFileIfMissing(const std::string& path, std::string_view content, std::string* whyNot) {
  // A bare file name has no parent, and then no folder is created.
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
    if (errno == EEXIST) return true;
    return failWith(whyNot, "cannot create " + path + ": " + std::strerror(errno));
  }
  // errno is cleared so a write that fails without setting it is reported as ENOSPC rather than
  // with a stale code; the partial file is unlinked so a later call can create it afresh.
  errno = 0;
  if (!writeAllToFd(fd.get(), content)) {
    const int error = errno != 0 ? errno : ENOSPC;
    ::unlink(path.c_str());
    return failWith(whyNot, "cannot write " + path + ": " + std::strerror(error));
  }
  return true;
}

// The writers below stop with an exception when the folder cannot be used, so nothing is
// written into a state folder that failed its checks.
void requireSessionStorage(const std::string& sessionName) {
  std::string whyNot;
  // The filesystem_error carries whyNot as its message, for callers that catch it.
  if (!ensureSessionStorage(sessionName, &whyNot))
    throw fs::filesystem_error(whyNot, std::make_error_code(std::errc::permission_denied));
}

bool saveSessionTodosUnlocked(const std::string& sessionName, const std::string& path,
                              const std::vector<TodoItem>& todos) {
  // Building the text first means a serialization exception leaves both folder and file untouched.
  const std::string text = todosToJson(todos).dump(2);
  requireSessionStorage(sessionName);
  return writeFileAtomic(path, text);
}

void loadSessionTodosUnlocked(const std::string& path, std::vector<TodoItem>& todos) {
  todos.clear();
  // An untrusted state folder reads as an empty list.
  if (!sessionStoreReadable()) return;
  loadTodosUnlocked(path, todos);
}

}  // namespace

// ---- Session storage folder and edit log ----

std::string sessionStorageDir(const std::string& sessionName) {
  // The name check comes first so an invalid name yields an empty path rather than one outside
  // "sessions".
  if (!SessionManager::isValidSessionName(sessionName)) return {};
  return stateDirectoryPath(userHomeDirectoryOrFallback()) + "/sessions/" + sessionName;
}

bool ensureSessionStorage(const std::string& sessionName, std::string* whyNot) {
  const std::string dir = sessionStorageDir(sessionName);
  if (dir.empty()) return failWith(whyNot, "invalid session name");
  const std::string home = userHomeDirectoryOrFallback();
  // ensureStateDirectory fills whyNot itself on failure; its false is passed on unchanged.
  if (!ensureStateDirectory(home, whyNot)) return false;
  std::error_code ec;
  fs::create_directories(fs::path(dir), ec);
  if (ec) return failWith(whyNot, "cannot create the session folder " + dir + ": " + ec.message());
  return true;
}

bool addEditRecord(const std::string& sessionName, const EditRecord& record) {
  const std::string path = sessionFile(sessionName, kEditLogFile);
  if (path.empty()) return false;
  // Unlike addMemoryEntry, this takes no file lock and catches every exception, reporting failure
  // as false with a warning.
  try {
    const json line = {{"action", record.action},
                       {"file", record.file},
                       {"summary", record.summary},
                       {"ts", record.ts.empty() ? utcNow() : record.ts}};
    const std::string text = line.dump() + "\n";
    requireSessionStorage(sessionName);
    // One write per line keeps concurrent appends from interleaving.
    return appendToFile(path, text);
  } catch (const std::exception& e) {
    spdlog::warn("Edit log of session {} not written: {}", sessionName, e.what());
    return false;
  }
}

std::vector<EditRecord> loadEditHistory(const std::string& sessionName, std::uint64_t limit) {
  std::vector<EditRecord> records;
  const std::string path = sessionFile(sessionName, kEditLogFile);
  // An untrusted state folder, like a missing file, gives an empty history.
  if (path.empty() || !sessionStoreReadable()) return records;
  const std::optional<std::string> text = readExisting(path);
  if (!text) return records;
  forEachJsonLine(*text, [&](const json& value) {
    if (!value.is_object()) return;
    EditRecord record;
    if (readOptionalString(value, "file", record.file) &&
        readOptionalString(value, "action", record.action) && readOptionalString(value, "ts", record.ts) &&
        readOptionalString(value, "summary", record.summary))
      records.push_back(std::move(record));
  });
  // Only the newest `limit` records stay. Example: five records with limit 2 keep the last two;
  // limit 0 keeps none.
  if (limit < records.size())
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(limit));
  return records;
}

// ---- Session memory ----

bool addMemoryEntry(const std::string& sessionName, const MemoryEntry& entry) {
  const std::string path = sessionFile(sessionName, kMemoryFile);
  if (path.empty()) return false;
  MemoryEntry stored = entry;
  // Missing id and timestamp are filled in before writing, so stored entries always carry both.
  if (stored.id.empty()) stored.id = generateId();
  if (stored.ts.empty()) stored.ts = utcNow();
  const std::string text = memoryToJson(stored).dump() + "\n";
  // The text is built before locking; exceptions from dump or requireSessionStorage reach the
  // caller.
  const auto lock = lockFile(path);
  requireSessionStorage(sessionName);
  return appendToFile(path, text);
}

std::vector<MemoryEntry> loadAllMemory(const std::string& sessionName) {
  const std::string path = sessionFile(sessionName, kMemoryFile);
  if (path.empty()) return {};
  const auto lock = lockFile(path);
  return loadMemoryUnlocked(path);
}

std::vector<MemoryEntry> searchMemory(const std::string& sessionName, const std::string& query,
                                      const std::string& category) {
  std::vector<MemoryEntry> found;
  // loadAllMemory takes the file lock, so each search reads one consistent file.
  for (MemoryEntry& entry : loadAllMemory(sessionName)) {
    // The category filter is exact and case-sensitive, while the query matches content, any tag or
    // the category ignoring ASCII case.
    if (!category.empty() && entry.category != category) continue;
    const bool textMatches = query.empty() || containsCI(entry.content, query) ||
                             std::any_of(entry.tags.begin(), entry.tags.end(),
                                         [&](const std::string& tag) { return containsCI(tag, query); }) ||
                             containsCI(entry.category, query);
    if (textMatches) found.push_back(std::move(entry));
  }
  return found;
}

MemoryRemoval forgetMemory(const std::string& sessionName, const std::string& memoryId) {
  const std::string path = sessionFile(sessionName, kMemoryFile);
  if (path.empty() || memoryId.empty()) return MemoryRemoval::NotFound;
  const auto lock = lockFile(path);
  // The lock is taken before the trust check, so nothing is rewritten while another call on this
  // file is running.
  if (!sessionStoreReadable()) return MemoryRemoval::NotFound;
  const std::vector<MemoryEntry> entries = loadMemoryUnlocked(path);
  std::string text;
  bool removed = false;
  for (const MemoryEntry& entry : entries) {
    if (entry.id == memoryId) {
      removed = true;
      continue;
    }
    text += memoryToJson(entry).dump();
    text += '\n';
  }
  // The rewrite also drops unreadable lines; without a session folder there is nothing
  // to rewrite, and no folder is created just for an empty file.
  const bool written =
      !fs::is_directory(fs::path(sessionStorageDir(sessionName))) || writeFileAtomic(path, text);
  // All entries sharing the id are removed. When none matched, NotFound is returned even if the
  // rewrite failed.
  if (!removed) return MemoryRemoval::NotFound;
  return written ? MemoryRemoval::Removed : MemoryRemoval::NotSaved;
}

// ---- TODO lists and project notes ----

std::string todosFilePath(const std::string& workspace) {
  return workspaceFile(workspace, kWorkspaceTodosFile);
}

bool ensureProjectNotesExist(const std::string& workspace, std::string* whyNot) {
  const std::string path = workspaceFile(workspace, kNotesFile);
  const auto lock = lockFile(path);
  // The lock keeps two creations in this process apart; O_EXCL covers other processes.
  return createWorkspaceFileIfMissing(path, kNotesTemplate, whyNot);
}

bool ensureTodosExist(const std::string& workspace, std::string* whyNot) {
  const std::string path = todosFilePath(workspace);
  const auto lock = lockFile(path);
  // A new list file holds the empty array.
  return createWorkspaceFileIfMissing(path, "[]", whyNot);
}

bool saveTodosToFile(const std::string& workspace, const std::vector<TodoItem>& todos) {
  const std::string path = todosFilePath(workspace);
  const auto lock = lockFile(path);
  const fs::path parent = fs::path(path).parent_path();
  // This overload of create_directories throws on failure, and the exception reaches the caller.
  if (!parent.empty()) fs::create_directories(parent);
  return saveTodosUnlocked(path, todos);
}

void loadTodosFromFile(const std::string& workspace, std::vector<TodoItem>& todos) {
  todos.clear();
  const std::string path = todosFilePath(workspace);
  const auto lock = lockFile(path);
  // The lock keeps a concurrent save from being read half-way through.
  loadTodosUnlocked(path, todos);
}

bool saveSessionTodos(const std::string& sessionName, const std::vector<TodoItem>& todos) {
  const std::string path = sessionFile(sessionName, kSessionTodosFile);
  if (path.empty()) return false;
  const auto lock = lockFile(path);
  // An invalid session name returns false before any lock or folder is touched.
  return saveSessionTodosUnlocked(sessionName, path, todos);
}

void loadSessionTodos(const std::string& sessionName, std::vector<TodoItem>& todos) {
  todos.clear();
  const std::string path = sessionFile(sessionName, kSessionTodosFile);
  if (path.empty()) return;
  const auto lock = lockFile(path);
  // An invalid name or an untrusted folder leaves the list empty.
  loadSessionTodosUnlocked(path, todos);
}

bool updateTodosFile(const std::string& workspace, const TodoListChange& change) {
  const std::string path = todosFilePath(workspace);
  const auto lock = lockFile(path);
  std::vector<TodoItem> todos;
  loadTodosUnlocked(path, todos);
  // change runs with the lock held, so it must not call any function here that locks the same
  // file: std::mutex is not recursive and that would deadlock.
  change(todos);
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  return saveTodosUnlocked(path, todos);
}

bool updateSessionTodos(const std::string& sessionName, const TodoListChange& change) {
  const std::string path = sessionFile(sessionName, kSessionTodosFile);
  if (path.empty()) return false;
  const auto lock = lockFile(path);
  std::vector<TodoItem> todos;
  loadSessionTodosUnlocked(path, todos);
  change(todos);
  // Like the workspace version, the whole read, change and write happens under one lock, so
  // concurrent updates in this process do not lose each other's changes.
  return saveSessionTodosUnlocked(sessionName, path, todos);
}

void pruneDoneTodos(std::vector<TodoItem>& todos, std::uint64_t keep) {
  // Every done item goes first, then only the newest `keep` of the rest remain. Example: five
  // items with one done and keep 3 leave four, and the oldest of those is dropped.
  std::erase_if(todos, [](const TodoItem& item) { return item.status == "done"; });
  if (todos.size() > keep) todos.erase(todos.begin(), todos.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace deze
