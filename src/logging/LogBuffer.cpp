/*
 * Keeps one process-wide, bounded deque of log entries behind a mutex. The level helpers stamp the
 * current time through push, and pushEntry normalises each entry and appends it, dropping the
 * oldest past kMaxEntries. getEntries turns the newest entries into JSON objects for the web
 * interface.
 */
#include "logging/LogBuffer.h"

#include <chrono>

namespace deze {
namespace {

bool hasDetails(const nlohmann::json& data) {
  if (data.is_null()) return false;
  // Null, {} and [] all count as no details, so the entry's JSON then has no "details" key at all.
  if ((data.is_object() || data.is_array()) && data.empty()) return false;
  return true;
}

nlohmann::json entryJson(const LogEntry& entry) {
  nlohmann::json object = {{"category", entry.category},
                           {"level", entry.level},
                           {"message", entry.message},
                           {"timestamp", entry.timestamp}};
  if (hasDetails(entry.data)) object["details"] = entry.data;
  return object;
}

}  // namespace

LogBuffer& LogBuffer::instance() {
  // A function-local static is built once, on first use, even when threads race to it.
  static LogBuffer buffer;
  return buffer;
}

void LogBuffer::push(const std::string& level, const std::string& category, const std::string& message,
                     const nlohmann::json& data) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  pushEntry(LogEntry{std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), level, category,
                     message, data});
}

void LogBuffer::pushEntry(LogEntry entry) {
  // Keeps the LogEntry rule that data is never null, whatever the caller passes.
  if (entry.data.is_null()) entry.data = nlohmann::json::object();
  std::lock_guard<std::mutex> lock(mutex);
  // Appending before trimming means a full buffer briefly holds 5001 entries, then drops the
  // oldest; each call adds one, so at most one goes.
  entries.push_back(std::move(entry));
  while (entries.size() > kMaxEntries) entries.pop_front();
}

void LogBuffer::info(const std::string& category, const std::string& message, const nlohmann::json& data) {
  push("info", category, message, data);
}
void LogBuffer::warn(const std::string& category, const std::string& message, const nlohmann::json& data) {
  push("warn", category, message, data);
}
void LogBuffer::error(const std::string& category, const std::string& message, const nlohmann::json& data) {
  push("error", category, message, data);
}
void LogBuffer::debug(const std::string& category, const std::string& message, const nlohmann::json& data) {
  push("debug", category, message, data);
}

std::size_t LogBuffer::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return entries.size();
}

void LogBuffer::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  entries.clear();
}

nlohmann::json LogBuffer::getEntries(int limit, std::int64_t since) const {
  std::lock_guard<std::mutex> lock(mutex);
  nlohmann::json list = nlohmann::json::array();
  if (limit <= 0) return list;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Skips rather than stops, since pushEntry takes entries with their own timestamps and the
    // deque need not be in time order; with since = 0 nothing is skipped.
    if (since >= 1 && it->timestamp <= since) continue;
    list.push_back(entryJson(*it));
    // With limit 3, the scan ends after the third newest entry that passed the filter.
    if (list.size() >= static_cast<std::size_t>(limit)) break;
  }
  return list;
}

}  // namespace deze
