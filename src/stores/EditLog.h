#pragma once
// The session's storage folder and its edit log ("edits.jsonl").
// Error policy and locking: as for every workspace store (stores/WorkspaceStores.h).

#include <cstdint>
#include <string>
#include <vector>

#include "records/Records.h"

namespace deze {

// deze::userHomeDirectoryOrFallback() + "/.reveruroz/sessions/" + name, or "" for an
// empty or refused name (which every per-session store treats as no session).
std::string sessionStorageDir(const std::string& sessionName);

// Creates the session's storage folder with its parents. False (and a log) for "" or a
// refused name, and when it cannot be created (also when a shared ".reveruroz" folder
// fails the ownership checks); `whyNot` then receives the reason in plain words.
// Never throws.
bool ensureSessionStorage(const std::string& sessionName, std::string* whyNot = nullptr);

// Appends one line to the session's "edits.jsonl"; an empty `ts` gets the current UTC
// time. True when the line was appended; false for no session, a folder that cannot be
// created, a text that cannot be stored or a log that cannot be opened. Never throws.
bool addEditRecord(const std::string& sessionName, const EditRecord& record);

// The last `limit` readable records of the session's edit log, oldest first.
std::vector<EditRecord> loadEditHistory(const std::string& sessionName, std::uint64_t limit);

}  // namespace deze
