#pragma once
// What the workspace and per-session stores (project notes, TODO lists, session memory,
// edit log) share: one lock per file, the session's file paths, reading an existing file,
// JSON lines and members, and creating a workspace file once. For those stores only.

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace deze::stores {

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utcNow();

// One lock per stored file, so a read-modify-write of a file is never interleaved with
// another operation on the same file within this process.
std::unique_lock<std::mutex> lockFile(const std::string& path);

// The session's storage folder + "/" + fileName; "" for no session or a refused name.
std::string sessionFile(const std::string& sessionName, const char* fileName);

// Whether a per-session file may be read: its state folder must not be a shared
// folder that someone else controls. An untrusted folder reads as holding nothing.
bool sessionStoreReadable();

// The content of an existing regular file; nullopt when it is missing or cannot be
// opened. Throws when the path cannot be examined at all.
std::optional<std::string> readExisting(const std::string& path);

// Calls `visit` with each non-empty line parsed as JSON; unparsable lines are skipped.
void forEachJsonLine(const std::string& text, const std::function<void(const nlohmann::json&)>& visit);

// Reads an optional string member into `out`; false when it holds another type.
bool readOptionalString(const nlohmann::json& object, const char* key, std::string& out);

// workspace + "/" + name.
std::string workspaceFile(const std::string& workspace, const char* name);

// Logs `reason` as an error, hands it to `whyNot` (when given) and returns false.
bool failWith(std::string* whyNot, const std::string& reason);

// Creates the file with `content` when nothing exists at `path` (its folder is created
// when missing); true when the file exists afterwards. Never replaces anything.
bool createWorkspaceFileIfMissing(const std::string& path, std::string_view content, std::string* whyNot);

// The writers of per-session files stop with this exception when the folder cannot be
// used, so nothing is written into a state folder that failed its checks.
void requireSessionStorage(const std::string& sessionName);

}  // namespace deze::stores
