#pragma once
// The session memory ("memory.jsonl" in the session's storage folder).
// Error policy and locking: as for every workspace store (stores/WorkspaceStores.h).

#include <string>
#include <vector>

#include "records/Records.h"

namespace deze {

// Appends one entry; an empty id is generated (12 lowercase hex characters), an empty
// ts gets the current UTC time. False when nothing was appended (no session, or the
// file could not be written).
bool addMemoryEntry(const std::string& sessionName, const MemoryEntry& entry);

// Every readable entry, in file order.
std::vector<MemoryEntry> loadAllMemory(const std::string& sessionName);

// Entries whose category equals `category` (when given) and whose content, a tag or the
// category holds `query` ignoring ASCII case (when given), in file order.
std::vector<MemoryEntry> searchMemory(const std::string& sessionName, const std::string& query,
                                      const std::string& category);

// Rewrites the memory without the entries whose id is `memoryId` (unreadable lines are
// dropped too). Removed when at least one entry was removed and the rewrite was saved;
// NotSaved when such entries exist but the file could not be rewritten (they stay);
// NotFound when no entry has that id, and for an empty id or no session (then no file
// is touched).
enum class MemoryRemoval { Removed, NotFound, NotSaved };
MemoryRemoval forgetMemory(const std::string& sessionName, const std::string& memoryId);

}  // namespace deze
