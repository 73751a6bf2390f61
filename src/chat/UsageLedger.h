#pragma once
// Token accounting of the server's text chats: the per-user usage ledger
// "usage.json" (the newest 10000 reports, oldest first) and its readers.
//
// The ledger is held in memory, read once, and written back whole (atomically) by a
// writer thread of its own, at most a few times a second however fast reports come:
// a report costs the chat one stat of the file, not a parse and rewrite of a
// megabyte. A file changed by anyone else is read again before the next report.
// Processes that share the ledger (two servers of one user) rewrite it only while holding
// a lock on "usage.json.lock" beside it, each first reading again what another wrote,
// so that none writes over another's reports.

#include <cstddef>
#include <cstdint>
#include <string>

namespace deze {

inline constexpr std::size_t kMaxUsageRecords = 10000;
inline constexpr int kDefaultUsageHistoryDays = 30;

// One model response's token report.
struct UsageRecord {
  std::string billing;  // "platform" or "xai_direct"
  std::uint64_t completionTokens = 0;
  std::string model;
  std::uint64_t promptTokens = 0;
  std::string session;
  std::int64_t timestamp = 0;  // seconds since the Unix epoch
};

// HOME when set and not empty, else "."; then ".reveruroz/usage.json". Creates nothing.
std::string usageFilePath();

// Appends one record to the ledger, keeping the newest kMaxUsageRecords; the file is
// rewritten soon after (through a temporary file and a rename). A ledger that cannot
// be read or parsed is first renamed aside (".bad.<time>") and a new one begun; one
// that holds JSON other than an array (or null) is left alone and the record dropped.
// False, with the reason logged, when nothing was recorded.
bool appendUsageRecord(const UsageRecord& record);

// Writes the records not yet in the file now, and waits for it. False when the write
// failed (logged). Called when the server stops; the process's end does it as well.
bool flushUsageLedger();

// The ledger's records of the last `days` days (timestamp >= now - days * 86400), in
// file order, as compact JSON text; days <= 0 gives the whole content as stored. A
// missing or unreadable ledger gives an empty array. Built from the ledger in memory:
// a call costs about the size of its answer.
std::string usageHistoryText(int days, std::int64_t now);

// The "days" query value read as a decimal integer the way std::stoi does (leading
// blanks and a sign allowed, anything after the digits ignored); 30 when no number
// can be read or it is outside the 32-bit range.
int parseHistoryDays(const std::string& text);

}  // namespace deze
