/*
 * Tests the usage ledger, a JSON array of usage records kept in memory and written to
 * .reveruroz/usage.json under the home folder. It is written either by a background write shortly
 * after a report or at once by flushUsageLedger. The cases cover the stored format, the 10000
 * record cap, and damaged or foreign file contents. They also cover rereading a file that another
 * thread or process changed, keeping reports whose write failed, and finding the home without
 * HOME. The last tests choose records by age, through the /api/usage/history route and through
 * usageHistoryText.
 */
#include "chat/UsageLedger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "process/ProcessRunner.h"
#include "support/FileSizeLimit.h"
#include "support/IsolatedHome.h"
#include "support/RouteDispatch.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"
#include "support/TestScopes.h"

namespace deze {
namespace {

using nlohmann::json;

// Builds a record told apart by its prompt count, timestamp and session; the other fields are
// fixed.
UsageRecord record(std::uint64_t prompt, std::int64_t timestamp = 1700000000,
                   const std::string& session = "s") {
  UsageRecord r;
  r.billing = "xai_direct";
  r.completionTokens = 1;
  r.model = "m";
  r.promptTokens = prompt;
  r.session = session;
  r.timestamp = timestamp;
  return r;
}

// Directory listings come in no set order, so the names are sorted.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class UsageLedgerTest : public test::TempDirTest {
 protected:
  // The ledger is written back shortly after a report; flushed, it is in the file now.
  std::string ledger() const {
    flushUsageLedger();
    return tmp.read(".reveruroz/usage.json");
  }
  test::IsolatedHome env{tmp.path()};
};

TEST_F(UsageLedgerTest, RecordsAreCompactSortedAndAppended) {
  // The path follows the HOME that IsolatedHome points at the temporary folder.
  EXPECT_EQ(usageFilePath(), tmp.path() + "/.reveruroz/usage.json");
  ASSERT_TRUE(appendUsageRecord(record(5)));
  ASSERT_TRUE(appendUsageRecord(record(6)));
  // Keys are sorted and the text is compact; the second report follows the first in the same
  // array.
  EXPECT_EQ(
      ledger(),
      R"([{"billing":"xai_direct","completion_tokens":1,"model":"m","prompt_tokens":5,"session":"s",)"
      R"("timestamp":1700000000},{"billing":"xai_direct","completion_tokens":1,"model":"m","prompt_tokens":6,)"
      R"("session":"s","timestamp":1700000000}])");
}

TEST_F(UsageLedgerTest, KeepsTheNewest10000) {
  json full = json::array();
  // A full ledger of 10000 records numbered 0 to 9999; one more report drops record 0, so record 1
  // is now first and the new one last.
  for (int i = 0; i < 10000; ++i) full.push_back(json{{"prompt_tokens", i}, {"timestamp", i}});
  tmp.write(".reveruroz/usage.json", full.dump());
  ASSERT_TRUE(appendUsageRecord(record(424242)));
  const json after = json::parse(ledger());
  ASSERT_EQ(after.size(), 10000u);
  EXPECT_EQ(after.front()["prompt_tokens"], 1);  // the oldest is gone
  EXPECT_EQ(after.back()["prompt_tokens"], 424242);
}

TEST_F(UsageLedgerTest, DamagedLedgerIsKeptAsideAndOtherJsonIsLeftAlone) {
  // Text that does not parse is copied byte for byte to a file whose name starts usage.json.bad.,
  // and the ledger restarts with only the new record.
  tmp.write(".reveruroz/usage.json", "[{\"prompt_tokens\": 1}, trunc");
  ASSERT_TRUE(appendUsageRecord(record(7)));
  EXPECT_EQ(json::parse(ledger()).size(), 1u);
  bool keptAside = false;
  for (const auto& name : filesIn(tmp.file(".reveruroz"))) {
    if (name.starts_with("usage.json.bad.")) {
      keptAside = true;
      EXPECT_EQ(tmp.read(".reveruroz/" + name), "[{\"prompt_tokens\": 1}, trunc");
    }
  }
  EXPECT_TRUE(keptAside);

  // Valid JSON that is not an array is not replaced: the report is refused and the file stays as
  // it was.
  for (const std::string other : {"{\"a\":1}", "42", "\"text\""}) {
    tmp.write(".reveruroz/usage.json", other);
    EXPECT_FALSE(appendUsageRecord(record(8))) << other;
    EXPECT_EQ(ledger(), other);
  }
  // JSON null is taken as an empty ledger, so the report is kept and the file holds one record.
  tmp.write(".reveruroz/usage.json", "null");
  EXPECT_TRUE(appendUsageRecord(record(9)));
  EXPECT_EQ(json::parse(ledger()).size(), 1u);
}

TEST_F(UsageLedgerTest, ReportsReachTheFileSoonWithoutAFlush) {
  ASSERT_TRUE(appendUsageRecord(record(11)));
  // There is no flush here; the loop polls the file for up to five seconds, waiting for the
  // background write.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = tmp.read(".reveruroz/usage.json");
    if (!text.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const json written = json::parse(text, nullptr, false);
  ASSERT_TRUE(written.is_array()) << text;
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["prompt_tokens"], 11);
}

TEST_F(UsageLedgerTest, ALedgerChangedByAnotherWriterIsReadAgain) {
  ASSERT_TRUE(appendUsageRecord(record(1)));
  ASSERT_TRUE(flushUsageLedger());
  // Another writer replaces the file after this process wrote it; the next report starts from the
  // new contents, giving 21, 22, 23 with record 1 gone.
  tmp.write(".reveruroz/usage.json", R"([{"prompt_tokens":21},{"prompt_tokens":22}])");
  ASSERT_TRUE(appendUsageRecord(record(23)));
  const json after = json::parse(ledger());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["prompt_tokens"], 21);
  EXPECT_EQ(after[2]["prompt_tokens"], 23);
  // With days 0, usageHistoryText returns the whole ledger, equal to the file just read.
  EXPECT_EQ(json::parse(usageHistoryText(0, 0)), after);
}

TEST_F(UsageLedgerTest, ConcurrentReportsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Prompt counts t*100+i with i below 50 are distinct across all eight threads, so 400
      // distinct values show every report kept once.
      for (int i = 0; i < 50; ++i) appendUsageRecord(record(static_cast<std::uint64_t>(t * 100 + i)));
    });
  }
  for (auto& thread : threads) thread.join();
  const json after = json::parse(ledger());
  ASSERT_EQ(after.size(), 400u);
  std::set<std::uint64_t> seen;
  for (const auto& r : after) seen.insert(r["prompt_tokens"].get<std::uint64_t>());
  EXPECT_EQ(seen.size(), 400u);
}

TEST_F(UsageLedgerTest, TwoProcessesOfOneHomeKeepEachOthersReports) {
  // Two servers of one user, each with its own ledger in memory, report at once; one of
  // them had written the ledger before.
  ASSERT_TRUE(appendUsageRecord(record(1, 1700000000, "before")));
  ASSERT_TRUE(flushUsageLedger());
  // ledger_writer is a helper program built beside the tests; judging by the checks below, its
  // arguments give the session prefix and the number of reports.
  const std::string helper = shellQuote(std::string(DEZE_BINARY_DIR) + "/ledger_writer");
  // Writer a runs in the background while b runs in front; b's status is saved first, then wait $!
  // collects a's, and both are printed as "a b", so "0 0" means both succeeded.
  const ShellResult run = runShellCommand(
      tmp.path(), helper + " a 800 & " + helper + " b 800; b=$?; wait $!; a=$?; echo $a $b", 120);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "0 0\n");

  const json after = json::parse(tmp.read(".reveruroz/usage.json"), nullptr, false);
  ASSERT_TRUE(after.is_array());
  std::map<std::string, std::set<std::string>> sessionsOf;
  for (const auto& r : after) {
    const std::string session = r.value("session", "");
    // Sessions are grouped by the text before the first '-', so each writer's reports fall under
    // its own prefix.
    sessionsOf[session.substr(0, session.find('-'))].insert(session);
  }
  EXPECT_EQ(sessionsOf["before"].size(), 1u);
  EXPECT_EQ(sessionsOf["a"].size(), 800u);
  EXPECT_EQ(sessionsOf["b"].size(), 800u);
  // One earlier record plus 800 from each writer gives 1601: more means a report was written
  // twice, fewer that one was lost.
  EXPECT_EQ(after.size(), 1601u) << "a report was written twice";
  // This process's next report goes on top of what both wrote.
  ASSERT_TRUE(appendUsageRecord(record(2, 1700000000, "after")));
  // 1601 + 1 = 1602, so this process's in-memory copy, which held only the "before" record, did
  // not overwrite the other writers' reports.
  EXPECT_EQ(json::parse(ledger()).size(), 1602u);
}

TEST_F(UsageLedgerTest, ReportsOfAFailedWriteAreWrittenWithTheNextOne) {
  ASSERT_TRUE(appendUsageRecord(record(1)));
  ASSERT_TRUE(flushUsageLedger());
  {
    // As on a full disk: the ledger cannot grow past its present size.
    const test::FileSizeLimit full(tmp.read(".reveruroz/usage.json").size());
    // The report is accepted in memory, but writing it would grow the file past the limit, so the
    // flush fails.
    ASSERT_TRUE(appendUsageRecord(record(2)));
    EXPECT_FALSE(flushUsageLedger());
  }
  // Another process writes the ledger meanwhile; both its record and the unwritten one stay.
  tmp.write(".reveruroz/usage.json", R"([{"prompt_tokens":1},{"prompt_tokens":50}])");
  // The unwritten record 2 survives: the next write starts from the file's new contents [1, 50],
  // then adds 2 and then 3.
  ASSERT_TRUE(appendUsageRecord(record(3)));
  std::vector<std::uint64_t> prompts;
  for (const auto& r : json::parse(ledger())) prompts.push_back(r["prompt_tokens"].get<std::uint64_t>());
  EXPECT_EQ(prompts, (std::vector<std::uint64_t>{1, 50, 2, 3}));
}

TEST_F(UsageLedgerTest, WithoutHomeTheLedgerIsInThePasswordDatabasesHome) {
  // Both an unset HOME and an empty HOME must fall back to the password database's home, which is
  // overridden here for the test.
  for (const bool unset : {true, false}) {
    test::TempDir cwd, own;
    test::CwdGuard inside(cwd.path());
    if (unset)
      env.unset("HOME");
    else
      env.set("HOME", "");
    setPasswordDatabaseHomeForTesting(own.path());
    EXPECT_EQ(usageFilePath(), own.file(".reveruroz/usage.json"));
    ASSERT_TRUE(appendUsageRecord(record(1)));
    ASSERT_TRUE(flushUsageLedger());
    EXPECT_EQ(json::parse(own.read(".reveruroz/usage.json")).size(), 1u);
    // Nothing is written relative to the working folder, which stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
}

TEST_F(UsageLedgerTest, HistoryRouteSelectsByDays) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t day = 86400;
  // The stored records are 40 days old, 10 days old, 2 days old and current, plus one with a text
  // timestamp and a bare number. Only objects with a numeric timestamp can be chosen by age.
  json stored = json::array({json{{"timestamp", now - 40 * day}, {"id", "old"}},
                             json{{"timestamp", now - 10 * day}, {"id", "ten"}},
                             json{{"timestamp", static_cast<double>(now - 2 * day) + 0.75}, {"id", "two"}},
                             json{{"timestamp", "yesterday"}, {"id", "text stamp"}}, json(5),
                             json{{"timestamp", now}, {"id", "now"}}});
  tmp.write(".reveruroz/usage.json", stored.dump());
  ServeConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  test::RunningServer server(config, {}, {}, test::RunningServer::Serving::RoutesOnly);
  ASSERT_TRUE(server.ready);
  const auto history = [&server](const std::string& query) {
    return test::dispatch(server.server, test::localRequest("GET", "/api/usage/history" + query));
  };

  struct Case {
    const char* query;
    std::vector<std::string> ids;  // empty: the whole ledger
  };
  // How days is read, traced through the cases: a missing, non-numeric or too-large value falls
  // back to 30. A leading number is taken from "5xyz" and from the decoded " 5", and 100 reaches
  // the record 40 days old. A value of 0 or below returns the whole ledger as stored, non-records
  // included.
  const Case cases[] = {
      {"", {"ten", "two", "now"}},
      {"?days=30", {"ten", "two", "now"}},
      {"?days=5", {"two", "now"}},
      {"?days=abc", {"ten", "two", "now"}},
      {"?days=5xyz", {"two", "now"}},
      {"?days=%205", {"two", "now"}},
      {"?days=99999999999", {"ten", "two", "now"}},
      {"?days=100", {"old", "ten", "two", "now"}},
      {"?days=0", {}},
      {"?days=-3", {}},
  };
  for (const Case& c : cases) {
    const HttpReply res = history(c.query);
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(res.headers.value("Content-Type"), "application/json");
    const json answer = json::parse(test::bodyOf(res));
    if (c.ids.empty()) {
      EXPECT_EQ(answer, stored) << c.query;
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& r : answer) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }

  std::filesystem::remove(tmp.file(".reveruroz/usage.json"));
  // With no ledger file, the route answers an empty array.
  EXPECT_EQ(test::bodyOf(history("")), "[]");
}

// The answer is built from the records in memory: reports not yet written are in it, and
// the whole ledger comes out as the compact text it is stored as.
TEST_F(UsageLedgerTest, HistoryTextHoldsTheReportsNotYetWrittenAndTheLedgerAsStored) {
  const std::int64_t now = 1700000000;
  const json stored = json::array({json{{"timestamp", now - 86400 * 3}, {"id", "old"}}, json("not a record"),
                                   json{{"timestamp", now}, {"id", "kept"}}});
  tmp.write(".reveruroz/usage.json", stored.dump());
  ASSERT_TRUE(appendUsageRecord(record(7, now)));
  // The stored records as compact text; the expected answer splices the new report in before its
  // closing bracket.
  const std::string recorded = json(json::array({stored[0], stored[1], stored[2]})).dump();
  const std::string appended = json::parse(usageHistoryText(0, now)).back().dump();
  EXPECT_EQ(usageHistoryText(0, now), recorded.substr(0, recorded.size() - 1) + "," + appended + "]");
  // With days 1, the record three days old and the plain string drop out, leaving "kept" and the
  // new report.
  EXPECT_EQ(usageHistoryText(1, now), "[" + stored[2].dump() + "," + appended + "]");
  EXPECT_EQ(json::parse(appended)["prompt_tokens"], 7);

  // A ledger of another shape is answered as it is (days 0) or by its member values.
  flushUsageLedger();
  const json foreign = {{"a", {{"timestamp", now}, {"id", "member"}}}, {"b", 3}};
  tmp.write(".reveruroz/usage.json", foreign.dump());
  EXPECT_EQ(usageHistoryText(0, now), foreign.dump());
  // Member "a" is a record of now and stays; member "b" is a number and is dropped.
  EXPECT_EQ(usageHistoryText(1, now), json::array({foreign["a"]}).dump());
}

// A timestamp beyond the signed 64-bit range is no time: converting it would be undefined
// (a double) or wrap (a large unsigned integer), so its record is left out.
TEST_F(UsageLedgerTest, HistorySkipsTimestampsOutOfRange) {
  const std::int64_t now = 1700000000;
  json stored = json::array(
      {json{{"timestamp", 1.5e20}, {"id", "far future"}}, json{{"timestamp", -1.5e20}, {"id", "far past"}},
       json{{"timestamp", 9223372036854775808.0}, {"id", "2^63"}},
       json{{"timestamp", std::numeric_limits<std::uint64_t>::max()}, {"id", "uint max"}},
       json{{"timestamp", std::numeric_limits<std::int64_t>::max()}, {"id", "int max"}},
       json{{"timestamp", static_cast<double>(now) + 0.5}, {"id", "now"}}});
  tmp.write(".reveruroz/usage.json", stored.dump());
  std::vector<std::string> ids;
  for (const auto& r : json::parse(usageHistoryText(1, now))) ids.push_back(r["id"]);
  // Only "int max" and "now" remain. The int64 maximum lies far in the future yet is kept, so only
  // records older than the window are cut. 2^63 as a double, the unsigned maximum and ±1.5e20 lie
  // outside the signed range and are dropped.
  EXPECT_EQ(ids, (std::vector<std::string>{"int max", "now"}));
}

}  // namespace
}  // namespace deze
