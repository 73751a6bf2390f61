#pragma once
// The process-wide in-memory event log shown by the web interface.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace deze {

struct LogEntry {
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string level;           // "info", "warn", "error" or "debug"
  std::string category;        // "system", "chat", "settings", "api" or "relay"
  std::string message;
  nlohmann::json data = nlohmann::json::object();  // never null
};

class LogBuffer {
 public:
  static constexpr std::size_t kMaxEntries = 5000;

  static LogBuffer& instance();

  void push(const std::string& level, const std::string& category, const std::string& message,
            const nlohmann::json& data);
  void info(const std::string& category, const std::string& message, const nlohmann::json& data);
  void warn(const std::string& category, const std::string& message, const nlohmann::json& data);
  void error(const std::string& category, const std::string& message, const nlohmann::json& data);
  void debug(const std::string& category, const std::string& message, const nlohmann::json& data);
  // Stores an entry with its own timestamp (push stamps the current time).
  void pushEntry(LogEntry entry);

  std::size_t size() const;
  void clear();

  // Newest first, at most `limit` entries (none for limit <= 0); with since >= 1 only
  // entries newer than `since` (milliseconds) are listed.
  nlohmann::json getEntries(int limit, std::int64_t since) const;

 private:
  mutable std::mutex mutex;
  std::deque<LogEntry> entries;
};

}  // namespace deze
