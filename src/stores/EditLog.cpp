/*
 * Keeps each session's edit log as JSON lines in its per-user storage folder: addEditRecord
 * appends one object per edit after making sure the folder exists, and loadEditHistory reads the
 * lines back, skipping any that are not objects or whose members have the wrong type, then keeps
 * only the newest ones.
 */
#include "stores/EditLog.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "files/FileIo.h"
#include "files/Paths.h"
#include "stores/SessionManager.h"
#include "stores/StoreFiles.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEditLogFile = "edits.jsonl";

}  // namespace

std::string sessionStorageDir(const std::string& sessionName) {
  // The name check comes first, so a name holding '/' or equal to "." or ".." never reaches the
  // path.
  if (!SessionManager::isValidSessionName(sessionName)) return {};
  return stateDirectoryPath(userHomeDirectoryOrFallback()) + "/sessions/" + sessionName;
}

bool ensureSessionStorage(const std::string& sessionName, std::string* whyNot) {
  const std::string dir = sessionStorageDir(sessionName);
  if (dir.empty()) return stores::failWith(whyNot, "invalid session name");
  const std::string home = userHomeDirectoryOrFallback();
  // ensureStateDirectory fills `whyNot` itself, so its reason passes through unchanged.
  if (!ensureStateDirectory(home, whyNot)) return false;
  std::error_code ec;
  fs::create_directories(fs::path(dir), ec);
  if (ec) return stores::failWith(whyNot, "cannot create the session folder " + dir + ": " + ec.message());
  return true;
}

bool addEditRecord(const std::string& sessionName, const EditRecord& record) {
  const std::string path = stores::sessionFile(sessionName, kEditLogFile);
  if (path.empty()) return false;
  try {
    // Building and dumping the line can throw, for instance on text that is not UTF-8, which the
    // catch below turns into a false return.
    const json line = {{"action", record.action},
                       {"file", record.file},
                       {"summary", record.summary},
                       {"ts", record.ts.empty() ? stores::utcNow() : record.ts}};
    const std::string text = line.dump() + "\n";
    stores::requireSessionStorage(sessionName);
    // One write per line keeps concurrent appends from interleaving.
    return appendToFile(path, text);
  } catch (const std::exception& e) {
    spdlog::warn("Edit log of session {} not written: {}", sessionName, e.what());
    return false;
  }
}

std::vector<EditRecord> loadEditHistory(const std::string& sessionName, std::uint64_t limit) {
  std::vector<EditRecord> records;
  const std::string path = stores::sessionFile(sessionName, kEditLogFile);
  // A store that cannot be read gives an empty history rather than an error.
  if (path.empty() || !stores::sessionStoreReadable()) return records;
  const std::optional<std::string> text = stores::readExisting(path);
  if (!text) return records;
  stores::forEachJsonLine(*text, [&](const json& value) {
    if (!value.is_object()) return;
    EditRecord record;
    if (stores::readOptionalString(value, "file", record.file) &&
        stores::readOptionalString(value, "action", record.action) &&
        stores::readOptionalString(value, "ts", record.ts) &&
        stores::readOptionalString(value, "summary", record.summary))
      records.push_back(std::move(record));
  });
  // With 10 readable records and a limit of 3, the first 7 are erased and the newest three stay in
  // order; a limit at or above the count keeps all.
  if (limit < records.size())
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(limit));
  return records;
}

}  // namespace deze
