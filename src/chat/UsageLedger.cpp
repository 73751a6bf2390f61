#include "chat/UsageLedger.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "files/FileIdentity.h"
#include "files/FileIo.h"
#include "files/Paths.h"
#include "files/UniqueFd.h"
#include "records/Clock.h"
#include "text/JsonText.h"

namespace deze {
namespace {

// Far above 10000 records; a bigger file is not a ledger this program wrote.
constexpr std::size_t kMaxLedgerBytes = 64u * 1024u * 1024u;
constexpr std::int64_t kSecondsPerDay = 86400;

// A burst of reports is written as one rewrite at most this often; a crash loses at
// most the reports of this last moment.
constexpr std::chrono::milliseconds kMinWriteGap{200};

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// What tells one state of the file from another: a rewrite (ours is a rename) or an
// edit changes at least one of its members. Missing file: nullopt.
std::optional<FileIdentity> identityOf(const std::string& path) { return identityOfPath(path); }

nlohmann::json recordJson(const UsageRecord& record) {
  return {{"billing", record.billing}, {"completion_tokens", record.completionTokens},
          {"model", record.model},     {"prompt_tokens", record.promptTokens},
          {"session", record.session}, {"timestamp", record.timestamp}};
}

// The ledger's content: nullopt when the file exists but cannot be read or parsed; a
// missing file is an empty array.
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

// How long a write waits for another process that holds the ledger; a process stopped
// while it held it (it writes for milliseconds) does not hold this one's writer forever.
constexpr std::chrono::milliseconds kFileLockWait{5000};
constexpr std::chrono::milliseconds kFileLockRetry{5};

// The lock every process takes on "<ledger>.lock" while it rereads, merges and rewrites
// the ledger, so that two servers of one user never write over each other's reports.
// The ledger itself cannot carry it: each rewrite replaces the file.
class LedgerFileLock {
 public:
  explicit LedgerFileLock(const std::string& ledgerPath) {
    const std::string lockPath = ledgerPath + ".lock";
    fd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
      spdlog::error("[Usage] Cannot open the ledger's lock {}: {}", lockPath, std::strerror(errno));
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kFileLockWait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        spdlog::error("[Usage] Cannot lock {}: {}", lockPath, std::strerror(errno));
        fd_.reset();
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        spdlog::error("[Usage] Another process has held {} for {} ms; the ledger is written later", lockPath,
                      kFileLockWait.count());
        fd_.reset();
        return;
      }
      std::this_thread::sleep_for(kFileLockRetry);
    }
  }
  bool held() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;  // closing it lets the lock go
};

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
std::int64_t cutoffOf(int days, std::int64_t now) { return now - static_cast<std::int64_t>(days) * kSecondsPerDay; }

// The elements of `content` (an array's elements or an object's member values, in
// order) that are objects with a "timestamp" of at least the cutoff of `days`.
nlohmann::json recentOf(const nlohmann::json& content, int days, std::int64_t now) {
  nlohmann::json recent = nlohmann::json::array();
  if (!content.is_array() && !content.is_object()) return recent;
  const std::int64_t cutoff = cutoffOf(days, now);
  for (const auto& element : content) {
    if (!element.is_object()) continue;
    const auto stamp = element.find("timestamp");
    if (stamp == element.end()) continue;
    const std::optional<std::int64_t> seconds = timestampSeconds(*stamp);
    if (seconds && *seconds >= cutoff) recent.push_back(element);
  }
  return recent;
}

// One element of the ledger: its compact JSON text and, for an object with a usable
// "timestamp", that time (what the history filters on without parsing it again).
struct LedgerEntry {
  std::string text;
  std::optional<std::int64_t> stamp;
};

LedgerEntry entryOf(const nlohmann::json& element) {
  LedgerEntry entry{compactJson(element), std::nullopt};
  if (element.is_object()) {
    if (const auto stamp = element.find("timestamp"); stamp != element.end()) entry.stamp = timestampSeconds(*stamp);
  }
  return entry;
}

// The process's one ledger: the file's records as compact JSON texts, in file order,
// and the thread that writes them back.
class Ledger {
 public:
  static Ledger& instance() {
    static Ledger ledger;
    return ledger;
  }

  ~Ledger() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (writer.joinable()) writer.join();
    flush();
  }

  bool append(const UsageRecord& record) {
    std::unique_lock<std::mutex> lock(mutex);
    const std::string home = userHomeDirectoryOrCurrent();
    if (!ensureStateDirectory(home)) return false;
    follow(lock, usageFilePath());
    if (kind == Kind::Foreign) {
      spdlog::warn("[Usage] Ledger {} holds no list; report not recorded", path);
      return false;
    }
    if (kind == Kind::Damaged) {
      if (!keepAside(path)) return false;
      kind = Kind::Records;
      known.reset();
    }
    records.push_back({compactJson(recordJson(record)), record.timestamp});
    while (records.size() > kMaxUsageRecords) records.pop_front();
    ++version;
    startWriter();
    changed.notify_all();
    return true;
  }

  // The history answer as compact JSON text (with the reports not yet written), built
  // from the records in memory: it costs about its own size.
  std::string historyText(int days, std::int64_t now) {
    std::unique_lock<std::mutex> lock(mutex);
    follow(lock, usageFilePath());
    if (kind == Kind::Damaged) return "[]";
    if (kind == Kind::Foreign) {
      // JSON of another shape, which this program never writes: read as it is.
      const nlohmann::json content = readLedger(path).value_or(nlohmann::json::array());
      return compactJson(days <= 0 ? content : recentOf(content, days, now));
    }
    if (days <= 0) return joined();
    const std::int64_t cutoff = cutoffOf(days, now);
    return joined([cutoff](const LedgerEntry& entry) { return entry.stamp && *entry.stamp >= cutoff; });
  }

  bool flush() {
    std::unique_lock<std::mutex> lock(mutex);
    return writeDue(lock);
  }

 private:
  enum class Kind { Records, Damaged, Foreign };  // Foreign: JSON that is not an array

  Ledger() = default;

  // Brings the memory in line with the ledger at `wanted` (usageFilePath): a ledger of
  // another home is written out and this one read; a file changed by someone else is
  // read again, the reports not yet written kept on top of it.
  void follow(std::unique_lock<std::mutex>& lock, const std::string& wanted) {
    if (loaded && wanted != path) {
      writeDue(lock);
      loaded = false;
    }
    if (!loaded) {
      path = wanted;
      load();
      writtenVersion = version;
      loaded = true;
      return;
    }
    if (writing || identityOf(path) == known) return;
    reloadKeepingUnwritten();
  }

  // Reads the ledger again and puts the reports not yet written on top of what it holds
  // now. A ledger found damaged keeps them for the write that sets it aside; one that
  // holds no list drops them, as it drops every report until it is mended.
  void reloadKeepingUnwritten() {
    const std::size_t unwritten = std::min<std::size_t>(version - writtenVersion, records.size());
    std::vector<LedgerEntry> carried(records.end() - static_cast<std::ptrdiff_t>(unwritten), records.end());
    load();
    writtenVersion = version;
    if (kind == Kind::Foreign) {
      if (!carried.empty())
        spdlog::warn("[Usage] Ledger {} holds no list; {} reports not recorded", path, carried.size());
      return;
    }
    for (LedgerEntry& entry : carried) records.push_back(std::move(entry));
    while (records.size() > kMaxUsageRecords) records.pop_front();
    writtenVersion = version - carried.size();
  }

  void load() {
    records.clear();
    kind = Kind::Records;
    known = identityOf(path);
    const std::optional<nlohmann::json> parsed = readLedger(path);
    if (!parsed) {
      kind = Kind::Damaged;
    } else if (parsed->is_array()) {
      for (const nlohmann::json& element : *parsed) records.push_back(entryOf(element));
    } else if (!parsed->is_null()) {
      kind = Kind::Foreign;
    }
  }

  // The records that `keep` accepts as one compact JSON array, sized once.
  template <typename Keep>
  std::string joined(const Keep& keep) const {
    std::size_t bytes = 2;
    for (const LedgerEntry& entry : records)
      if (keep(entry)) bytes += entry.text.size() + 1;
    std::string out;
    out.reserve(bytes);
    out += '[';
    for (const LedgerEntry& entry : records) {
      if (!keep(entry)) continue;
      if (out.size() > 1) out += ',';
      out += entry.text;
    }
    out += ']';
    return out;
  }
  std::string joined() const {
    return joined([](const LedgerEntry&) { return true; });
  }

  // Writes the records when some are not in the file yet. Between processes it holds
  // the ledger's file lock: a ledger another process wrote since this one last looked is
  // read again first, and this process's unwritten reports go on top of it. The mutex is
  // let go while the lock is awaited and the file written, so that reports go on meanwhile.
  bool writeDue(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [this] { return !writing; });
    if (!loaded || version == writtenVersion) return lastWriteSucceeded;
    const std::string target = path;
    writing = true;
    lock.unlock();
    const LedgerFileLock fileLock(target);
    lock.lock();
    bool ok = false;
    if (fileLock.held() && target == path) ok = mergeAndWrite(lock);
    // A failed write is tried again with the next report (or the flush at the end), not
    // in a loop; its reports stay unwritten until then.
    if (!ok) failedAtVersion = version;
    writing = false;
    lastWriteSucceeded = ok;
    changed.notify_all();
    return ok;
  }

  // The write itself, under the file lock.
  bool mergeAndWrite(std::unique_lock<std::mutex>& lock) {
    if (identityOf(path) != known) reloadKeepingUnwritten();
    if (kind == Kind::Foreign) return false;
    if (kind == Kind::Damaged) {
      if (!keepAside(path)) return false;
      kind = Kind::Records;
    }
    if (version == writtenVersion) return true;
    const std::uint64_t snapshot = version;
    const std::string target = path;
    const std::string text = joined();
    lock.unlock();
    const bool ok = writeFileAtomic(target, text);
    lock.lock();
    if (!ok) return false;
    writtenVersion = snapshot;
    known = identityOf(target);
    return true;
  }

  void startWriter() {
    if (writer.joinable() || stopping) return;
    try {
      writer = std::thread([this] { writeLoop(); });
    } catch (const std::exception& e) {
      spdlog::error("[Usage] No ledger writer thread ({}); the ledger is written when the server stops", e.what());
    }
  }

  // Writes soon after a report, then lets the reports of the next moment gather.
  void writeLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      changed.wait(lock, [this] {
        return stopping || (loaded && version != writtenVersion && version != failedAtVersion && !writing);
      });
      if (stopping) break;
      try {
        writeDue(lock);
      } catch (const std::exception& e) {
        spdlog::error("[Usage] Writing the ledger failed: {}", e.what());
      }
      changed.wait_for(lock, kMinWriteGap, [this] { return stopping; });
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::string path;
  bool loaded = false;
  Kind kind = Kind::Records;
  std::deque<LedgerEntry> records;
  std::optional<FileIdentity> known;  // the file as last read or written
  std::uint64_t version = 0;          // reports appended
  std::uint64_t writtenVersion = 0;   // reports in the file (or given up on)
  std::uint64_t failedAtVersion = 0;  // the reports there were when a write last failed
  bool writing = false;
  bool lastWriteSucceeded = true;
  bool stopping = false;
  std::thread writer;
};

}  // namespace

std::string usageFilePath() { return stateDirectoryPath(userHomeDirectoryOrCurrent()) + "/usage.json"; }

bool appendUsageRecord(const UsageRecord& record) { return Ledger::instance().append(record); }

bool flushUsageLedger() { return Ledger::instance().flush(); }

std::string usageHistoryText(int days, std::int64_t now) { return Ledger::instance().historyText(days, now); }

int parseHistoryDays(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return kDefaultUsageHistoryDays;
  }
}

}  // namespace deze
