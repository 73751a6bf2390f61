/*
 * Keeps a session's memory entries as one JSON object per line in a file inside the session's
 * storage folder. Adding appends a single line after filling an empty id and timestamp; loading
 * and searching parse every readable line in file order; forgetting reads all entries and rewrites
 * the whole file without the matching ones. Every operation that touches the file first takes the
 * in-process lock from stores::lockFile, and loadMemoryUnlocked expects its caller to already hold
 * it.
 */
#include "stores/SessionMemory.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "files/FileIo.h"
#include "stores/EditLog.h"
#include "stores/StoreFiles.h"
#include "text/AsciiText.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kMemoryFile = "memory.jsonl";

// Each of the 12 characters comes from the low four bits of one generator draw, so an id carries
// 48 random bits. The static generator is shared by all callers, so it is advanced under a mutex
// to keep concurrent calls from racing on its state.
std::string generateId() {
  static std::mutex generatorMutex;
  static std::mt19937 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(12, '0');
  std::lock_guard<std::mutex> guard(generatorMutex);
  for (char& c : id) c = kHex[generator() & 0xFu];
  return id;
}

json memoryToJson(const MemoryEntry& entry) {
  return {{"category", entry.category}, {"content", entry.content}, {"id", entry.id},
          {"pinned", entry.pinned},     {"tags", entry.tags},       {"ts", entry.ts}};
}

// A missing member keeps its default. A present id, ts, category or content that is not a string,
// or a pinned that is not a boolean, rejects the whole line. Tags are looser: a tags member that
// is not an array is ignored and non-string tags are skipped, so ["a", 3] yields just "a".
std::optional<MemoryEntry> memoryFromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  MemoryEntry entry;
  if (!stores::readOptionalString(value, "id", entry.id) ||
      !stores::readOptionalString(value, "ts", entry.ts) ||
      !stores::readOptionalString(value, "category", entry.category) ||
      !stores::readOptionalString(value, "content", entry.content))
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

// The caller must hold the file's lock. An untrusted state folder or a missing file both give an
// empty list, and lines that do not parse are skipped.
std::vector<MemoryEntry> loadMemoryUnlocked(const std::string& path) {
  std::vector<MemoryEntry> entries;
  if (!stores::sessionStoreReadable()) return entries;
  const std::optional<std::string> text = stores::readExisting(path);
  if (!text) return entries;
  stores::forEachJsonLine(*text, [&](const json& value) {
    if (auto entry = memoryFromJson(value)) entries.push_back(std::move(*entry));
  });
  return entries;
}

}  // namespace

bool addMemoryEntry(const std::string& sessionName, const MemoryEntry& entry) {
  const std::string path = stores::sessionFile(sessionName, kMemoryFile);
  if (path.empty()) return false;
  MemoryEntry stored = entry;
  if (stored.id.empty()) stored.id = generateId();
  if (stored.ts.empty()) stored.ts = stores::utcNow();
  // The line is serialised before the lock is taken, so the locked section only checks the folder
  // and appends.
  const std::string text = memoryToJson(stored).dump() + "\n";
  const auto lock = stores::lockFile(path);
  // This throws when the session folder cannot be used, so the append never reaches a folder that
  // failed its checks; the exception passes out of this function.
  stores::requireSessionStorage(sessionName);
  return appendToFile(path, text);
}

std::vector<MemoryEntry> loadAllMemory(const std::string& sessionName) {
  const std::string path = stores::sessionFile(sessionName, kMemoryFile);
  if (path.empty()) return {};
  const auto lock = stores::lockFile(path);
  return loadMemoryUnlocked(path);
}

std::vector<MemoryEntry> searchMemory(const std::string& sessionName, const std::string& query,
                                      const std::string& category) {
  std::vector<MemoryEntry> found;
  // loadAllMemory returns a temporary, so entries can be moved out of it. An empty query matches
  // every entry that passes the category filter.
  for (MemoryEntry& entry : loadAllMemory(sessionName)) {
    if (!category.empty() && entry.category != category) continue;
    const bool textMatches = query.empty() || containsNoCase(entry.content, query) ||
                             std::any_of(entry.tags.begin(), entry.tags.end(),
                                         [&](const std::string& tag) { return containsNoCase(tag, query); }) ||
                             containsNoCase(entry.category, query);
    if (textMatches) found.push_back(std::move(entry));
  }
  return found;
}

MemoryRemoval forgetMemory(const std::string& sessionName, const std::string& memoryId) {
  const std::string path = stores::sessionFile(sessionName, kMemoryFile);
  if (path.empty() || memoryId.empty()) return MemoryRemoval::NotFound;
  const auto lock = stores::lockFile(path);
  // Without this check an untrusted folder would load as empty, and the rewrite below would
  // replace the real file with nothing.
  if (!stores::sessionStoreReadable()) return MemoryRemoval::NotFound;
  const std::vector<MemoryEntry> entries = loadMemoryUnlocked(path);
  std::string text;
  bool removed = false;
  for (const MemoryEntry& entry : entries) {
    // Every entry with this id is dropped, duplicates included.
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
  // The rewrite runs even when nothing matched, which still drops unreadable lines, but the result
  // is then NotFound.
  if (!removed) return MemoryRemoval::NotFound;
  return written ? MemoryRemoval::Removed : MemoryRemoval::NotSaved;
}

}  // namespace deze
