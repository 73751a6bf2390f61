#include "chat/UsageLedger.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/Clock.h"
#include "core/FileIo.h"
#include "core/JsonText.h"
#include "core/Paths.h"

namespace deze {
namespace {

// Far above 10000 records; a bigger file is not a ledger this program wrote.
constexpr std::size_t kMaxLedgerBytes = 64u * 1024u * 1024u;
constexpr std::int64_t kSecondsPerDay = 86400;

std::mutex& usageLedgerMutex() {
  static std::mutex mutex;
  return mutex;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

nlohmann::json recordJson(const UsageRecord& record) {
  return {{"billing", record.billing}, {"completion_tokens", record.completionTokens},
          {"model", record.model},     {"prompt_tokens", record.promptTokens},
          {"session", record.session}, {"timestamp", record.timestamp}};
}

// The ledger's content: nullopt when the file exists but cannot be read or parsed; a
// missing file is an empty array. Caller holds the ledger lock.
std::optional<nlohmann::json> readLedger(const std::string& path) {
  if (!pathExists(path)) return nlohmann::json::array();
  const auto text = readRegularFile(path, kMaxLedgerBytes);
  if (!text) return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Renames a damaged ledger to "<path>.bad.<time>" so that its history is not lost.
bool keepAside(const std::string& path) {
  const std::string aside = path + ".bad." + std::to_string(std::time(nullptr));
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    spdlog::warn("[Usage] Ledger {} cannot be read and cannot be moved aside ({}); report not recorded", path,
                 std::strerror(errno));
    return false;
  }
  spdlog::warn("[Usage] Ledger {} could not be read; kept as {} and a new one begun", path, aside);
  return true;
}

// A record's "timestamp" in whole seconds (a fraction cut toward zero); nothing for a
// value that is not a number or lies outside the signed 64-bit range, which a plain
// conversion would wrap or, for a double, leave undefined.
std::optional<std::int64_t> timestampSeconds(const nlohmann::json& stamp) {
  if (stamp.is_number_unsigned()) {
    const std::uint64_t seconds = stamp.get<std::uint64_t>();
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
  }
  if (stamp.is_number_integer()) return stamp.get<std::int64_t>();
  if (!stamp.is_number_float()) return std::nullopt;
  // -2^63 and 2^63 are exactly representable; the range is [-2^63, 2^63).
  constexpr double kLimit = 9223372036854775808.0;
  const double seconds = std::trunc(stamp.get<double>());
  if (!(seconds >= -kLimit && seconds < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

std::string usageFilePath() { return stateDirectoryPath(userHomeDirectoryOrCurrent()) + "/usage.json"; }

bool appendUsageRecord(const UsageRecord& record) {
  std::lock_guard<std::mutex> lock(usageLedgerMutex());
  const std::string path = usageFilePath();
  if (!ensureStateDirectory(userHomeDirectoryOrCurrent())) return false;

  nlohmann::json ledger = nlohmann::json::array();
  if (auto content = readLedger(path)) {
    if (content->is_array()) {
      ledger = std::move(*content);
    } else if (!content->is_null()) {
      spdlog::warn("[Usage] Ledger {} holds no list; report not recorded", path);
      return false;
    }
  } else if (!keepAside(path)) {
    return false;
  }

  ledger.push_back(recordJson(record));
  if (ledger.size() > kMaxUsageRecords)
    ledger.erase(ledger.begin(),
                 ledger.begin() + static_cast<std::ptrdiff_t>(ledger.size() - kMaxUsageRecords));
  return writeFileAtomic(path, compactJson(ledger));
}

nlohmann::json usageHistory(int days, std::int64_t now) {
  nlohmann::json content;
  {
    std::lock_guard<std::mutex> lock(usageLedgerMutex());
    content = readLedger(usageFilePath()).value_or(nlohmann::json::array());
  }
  if (days <= 0) return content;
  if (!content.is_array() && !content.is_object()) return nlohmann::json::array();

  const std::int64_t cutoff = now - static_cast<std::int64_t>(days) * kSecondsPerDay;
  nlohmann::json recent = nlohmann::json::array();
  for (const auto& element : content) {  // an object's member values in order
    if (!element.is_object()) continue;
    const auto stamp = element.find("timestamp");
    if (stamp == element.end()) continue;
    const std::optional<std::int64_t> seconds = timestampSeconds(*stamp);
    if (seconds && *seconds >= cutoff) recent.push_back(element);
  }
  return recent;
}

int parseHistoryDays(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return kDefaultUsageHistoryDays;
  }
}

}  // namespace deze
