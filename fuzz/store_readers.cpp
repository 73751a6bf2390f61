// The per-user and workspace stores that read files a user or another program may have
// changed: session memory, the edit log, the workspace and session TODO lists, the
// stored xAI key, the platform login, the serve settings and the usage ledger. The first input byte picks
// the store, the rest is the file. Each reader must take the file without failing, and
// what it read must be written by its own writer and read back unchanged.

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "chat/UsageLedger.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "http/AllowedOrigin.h"
#include "settings/ServeSettings.h"
#include "stores/WorkspaceStores.h"

namespace {

using nlohmann::json;

const std::string kSession = "fuzzed";

std::string home() { return deze::fuzz::scratchDir() + "/home"; }
std::string stateDir() { return home() + "/.reveruroz"; }
std::string workspace() { return deze::fuzz::scratchDir() + "/ws"; }
std::string sessionFile(const char* name) { return stateDir() + "/sessions/" + kSession + "/" + name; }

json memoryJson(const std::vector<deze::MemoryEntry>& entries) {
  json list = json::array();
  for (const auto& e : entries) list.push_back({e.id, e.ts, e.category, e.content, e.tags, e.pinned});
  return list;
}

json editsJson(const std::vector<deze::EditRecord>& records) {
  json list = json::array();
  for (const auto& r : records) list.push_back({r.file, r.action, r.ts, r.summary});
  return list;
}

json todosJson(const std::vector<deze::TodoItem>& items) {
  json list = json::array();
  for (const auto& t : items) list.push_back({t.id, t.title, t.status, t.description});
  return list;
}

void expectSame(const json& before, const json& after, const char* what) {
  if (before != after) deze::fuzz::fail(what, before.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Forgetting an id no entry has rewrites the file with the readable entries only.
void memoryRoundTrip(std::string_view file) {
  deze::fuzz::writeFile(sessionFile("memory.jsonl"), file);
  const std::vector<deze::MemoryEntry> read = deze::loadAllMemory(kSession);
  const std::string absentId = "\x01 no entry has this id";
  std::vector<deze::MemoryEntry> kept;
  for (const auto& entry : read)
    if (entry.id != absentId) kept.push_back(entry);
  deze::forgetMemory(kSession, absentId);
  expectSame(memoryJson(kept), memoryJson(deze::loadAllMemory(kSession)), "memory changed by its rewrite");
  deze::searchMemory(kSession, "a", "");
}

// The records read are appended to a fresh log and read back; an empty time is filled in.
void editLogRoundTrip(std::string_view file) {
  deze::fuzz::writeFile(sessionFile("edits.jsonl"), file);
  const std::vector<deze::EditRecord> read = deze::loadEditHistory(kSession, UINT64_MAX);
  deze::fuzz::writeFile(sessionFile("edits.jsonl"), "");
  for (const auto& record : read) deze::addEditRecord(kSession, record);
  std::vector<deze::EditRecord> again = deze::loadEditHistory(kSession, UINT64_MAX);
  deze::fuzz::check(again.size() == read.size(), "the edit log lost or gained records");
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!read[i].ts.empty()) continue;
    deze::fuzz::check(!again[i].ts.empty() && again[i].ts.back() == 'Z',
                      "an empty edit time was not filled in");
    again[i].ts.clear();
  }
  expectSame(editsJson(read), editsJson(again), "the edit log changed by its rewrite");
}

void workspaceTodosRoundTrip(std::string_view file) {
  deze::fuzz::writeFile(deze::todosFilePath(workspace()), file, 0644);
  std::vector<deze::TodoItem> read;
  deze::loadTodosFromFile(workspace(), read);
  deze::fuzz::check(deze::saveTodosToFile(workspace(), read), "a read TODO list cannot be saved");
  std::vector<deze::TodoItem> again;
  deze::loadTodosFromFile(workspace(), again);
  expectSame(todosJson(read), todosJson(again), "the workspace TODO list changed by its rewrite");
}

void sessionTodosRoundTrip(std::string_view file) {
  deze::fuzz::writeFile(sessionFile("todos.json"), file);
  std::vector<deze::TodoItem> read;
  deze::loadSessionTodos(kSession, read);
  deze::fuzz::check(deze::saveSessionTodos(kSession, read), "a read session TODO list cannot be saved");
  std::vector<deze::TodoItem> again;
  deze::loadSessionTodos(kSession, again);
  expectSame(todosJson(read), todosJson(again), "the session TODO list changed by its rewrite");
}

void apiKeyRoundTrip(std::string_view file) {
  deze::fuzz::writeFile(deze::ApiKeyStorage::configPath(), file);
  const std::string key = deze::ApiKeyStorage::load();
  deze::ApiKeyStorage::readProblem();
  if (key.empty()) return;
  deze::fuzz::check(deze::ApiKeyStorage::save(key), "a read key cannot be saved");
  deze::fuzz::check(deze::ApiKeyStorage::load() == key, "the key changed by its rewrite");
}

void loginRoundTrip(std::string_view file) {
  deze::fuzz::writeFile(deze::AuthManager::authFilePath(), file);
  const std::optional<deze::AuthTokens> login = deze::AuthManager::load();
  if (!login) return;
  deze::fuzz::check(deze::AuthManager::save(*login), "a read login cannot be saved");
  deze::fuzz::check(deze::AuthManager::load() == login, "the login changed by its rewrite");
}

void settingsRoundTrip(std::string_view file) {
  deze::fuzz::writeFile(deze::serveSettingsFilePath(), file);
  const json settings = deze::loadServeSettingsJson();
  deze::fuzz::check(settings.is_object(), "the settings are not an object");
  deze::ServeConfig config;
  deze::applyServeSettings(config, settings);
  deze::allowedOriginFromSettings(settings);
  const std::string problem = deze::writeServeSettingsJson(settings);
  deze::fuzz::check(problem.empty(), "read settings cannot be saved", problem);
  expectSame(settings, deze::loadServeSettingsJson(), "the settings changed by their rewrite");
}

// The history keeps only records with a time in range and not before the cutoff; a
// report appended to a ledger that holds a list (or nothing readable) comes back last.
void usageLedgerRoundTrip(std::string_view file) {
  deze::fuzz::writeFile(deze::usageFilePath(), file);
  constexpr std::int64_t kNow = 1700000000;
  for (const json& record : json::parse(deze::usageHistoryText(30, kNow), nullptr, false)) {
    const auto stamp = record.find("timestamp");
    deze::fuzz::check(stamp != record.end() && stamp->is_number(),
                      "a record without a time is in the history");
    deze::fuzz::check(stamp->get<double>() >= static_cast<double>(kNow - 30 * 86400),
                      "a record older than the cutoff is in the history");
  }
  deze::UsageRecord report{"platform", 3, "m", 4, "s", kNow};
  if (!deze::appendUsageRecord(report)) return;
  const json stored = json::parse(deze::usageHistoryText(0, kNow), nullptr, false);
  deze::fuzz::check(stored.is_array() && !stored.empty() && stored.back()["timestamp"] == kNow,
                    "an appended report is not the ledger's last record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  deze::fuzz::confineEnvironment(home());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  deze::fuzz::resetDir(home());
  deze::fuzz::resetDir(workspace());
  ::mkdir(stateDir().c_str(), 0700);
  using Reader = void (*)(std::string_view);
  constexpr Reader kReaders[] = {memoryRoundTrip,       editLogRoundTrip,    workspaceTodosRoundTrip,
                                 sessionTodosRoundTrip, apiKeyRoundTrip,     loginRoundTrip,
                                 settingsRoundTrip,     usageLedgerRoundTrip};
  kReaders[data[0] % std::size(kReaders)](file);
  return 0;
}
